/*
 * Keeps one XDG autostart entry, tavolen.desktop, in the user's autostart folder. Every public
 * method first classifies that file through inspect(). inspect() reads the file under a size
 * limit, parses it as a desktop entry, and checks the owner key, the Hidden flag, and whether Exec
 * names exactly this program, either directly or through links. status, registerLoginItem and
 * unregister then turn that class into a result, a write or a removal. Only the settings persist
 * between calls, so each call reads the file afresh.
 */
#include "platform/linux/XdgAutostartLaunchAtLoginService.h"

#include "core/Files.h"
#include "platform/linux/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tavolen::platform {

namespace {

// The name is fixed, so any other program's entry of that name sits at the same path; this is why
// inspect() checks the owner key before treating a file as ours.
const QString entryFileName = QStringLiteral("tavolen.desktop");
// Marks the entries this service writes, so that it never takes another's file for its own.
const QString ownerKey = QStringLiteral("X-Tavolen-LaunchAtLogin");
// Far above any entry this service writes.
constexpr qint64 largestEntry = qint64{64} * 1024;

} // namespace

// An unset XDG_CONFIG_HOME reads as an empty string, which autostartDirectory treats like a
// relative one.
QString XdgAutostartLaunchAtLoginService::defaultAutostartDirectory()
{
    return autostartDirectory(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}

// Example: configHome "cfg" with home "/home/user" gives "/home/user/.config/autostart";
// configHome "/x" gives "/x/autostart".
QString XdgAutostartLaunchAtLoginService::autostartDirectory(const QString &configHome,
                                                             const QString &homeDirectory)
{
    // A relative or empty $XDG_CONFIG_HOME is to be ignored.
    const QString base = QDir::isAbsolutePath(configHome)
                             ? configHome
                             : homeDirectory + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart");
}

XdgAutostartLaunchAtLoginService::XdgAutostartLaunchAtLoginService(Settings settings)
    : m_settings(std::move(settings))
{}

QString XdgAutostartLaunchAtLoginService::entryPath() const
{
    return m_settings.autostartDirectory + QLatin1Char('/') + entryFileName;
}

app::LaunchAtLoginStatus XdgAutostartLaunchAtLoginService::status() const
{
    // A hidden entry of ours and a foreign file both fall through to NotRegistered; a foreign file
    // is never reported as Enabled, even if it names this program.
    switch (inspect()) {
    case Entry::RunsThisProgram:
        return app::LaunchAtLoginStatus::Enabled;
    // Our entry exists but its Exec names some other path, or carries arguments.
    case Entry::RunsAnotherProgram:
        return app::LaunchAtLoginStatus::NotFound;
    case Entry::Missing:
    case Entry::Foreign:
    case Entry::Hidden:
        break;
    }
    return app::LaunchAtLoginStatus::NotRegistered;
}

void XdgAutostartLaunchAtLoginService::registerLoginItem()
{
    const Entry entry = inspect();
    // The file is left untouched, so registering twice writes once.
    if (entry == Entry::RunsThisProgram) {
        return;
    }
    // A Hidden entry or one running another program falls through and is overwritten; the new text
    // has no Hidden key, which clears that flag.
    if (entry == Entry::Foreign) {
        throw LaunchAtLoginError(
            QStringLiteral("The autostart entry %1 was not written by Tavolen. Remove or rename "
                           "it to let Tavolen start at login.")
                .arg(entryPath()));
    }
    // An empty result means the executable path cannot be written as an Exec value, and the error
    // reports that.
    const std::optional<QString> exec = desktopEntryExec({m_settings.executablePath});
    if (!exec) {
        throw LaunchAtLoginError(
            QStringLiteral("Tavolen cannot start at login from %1: an autostart entry cannot "
                           "name a program whose path contains \"=\".")
                .arg(m_settings.executablePath));
    }
    // The owner key written here is what later inspect() calls look for; the Exec value is also
    // escaped as a general desktop-entry value.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Tavolen\n"
                                        "Exec=%1\n"
                                        "%2=true\n")
                             .arg(escapeDesktopEntryValue(*exec), ownerKey);
    core::writeFileAtomically(entryPath(), text.toUtf8());
}

void XdgAutostartLaunchAtLoginService::unregister()
{
    const Entry entry = inspect();
    // Only entries of ours that are not hidden are removed; a missing, foreign or hidden file
    // makes this a no-op.
    if (entry != Entry::RunsThisProgram && entry != Entry::RunsAnotherProgram) {
        return;
    }
    QFile file(entryPath());
    if (!file.remove()) {
        throw core::FileError(entryPath(), file.errorString());
    }
}

void XdgAutostartLaunchAtLoginService::openSystemSettingsLoginItems() {}

XdgAutostartLaunchAtLoginService::Entry XdgAutostartLaunchAtLoginService::inspect() const
{
    const QString path = entryPath();
    const QFileInfo info(path);
    // exists() follows links, so a dangling link reports false; the isSymLink test keeps such a
    // link from counting as Missing, so it reaches the read below and becomes Foreign.
    if (!info.exists() && !info.isSymLink()) {
        return Entry::Missing;
    }
    std::optional<QMap<QString, QString>> values;
    try {
        // readDesktopEntry returns nothing for text it cannot parse, which the next test treats as
        // Foreign.
        values = readDesktopEntry(core::readRegularFile(path, largestEntry));
    } catch (const core::FileError &) {
        // A link, a folder or an unreadable file is not an entry this service wrote.
        return Entry::Foreign;
    }
    if (!values || values->value(ownerKey) != QStringLiteral("true")) {
        return Entry::Foreign;
    }
    // Hidden is checked before Exec, so a hidden entry never counts as enabled.
    if (values->value(QStringLiteral("Hidden")) == QStringLiteral("true")) {
        return Entry::Hidden;
    }
    return runsThisProgram(values->value(QStringLiteral("Exec"))) ? Entry::RunsThisProgram
                                                                  : Entry::RunsAnotherProgram;
}

bool XdgAutostartLaunchAtLoginService::runsThisProgram(const QString &exec) const
{
    const std::optional<QStringList> arguments = desktopEntryExecArguments(exec);
    // The entry written here holds exactly one word, so an Exec with arguments counts as running
    // another program.
    if (!arguments || arguments->size() != 1) {
        return false;
    }
    const QString &program = arguments->front();
    if (program == m_settings.executablePath) {
        return true;
    }
    // The same program reached through a link.
    const QString canonical = QFileInfo(program).canonicalFilePath();
    return !canonical.isEmpty()
           && canonical == QFileInfo(m_settings.executablePath).canonicalFilePath();
}

} // namespace tavolen::platform
