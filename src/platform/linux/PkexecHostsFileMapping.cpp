/*
 * Adds and removes a project's marked hosts line by running the hosts helper, through pkexec
 * unless this process already runs as root. Each add or remove takes the process-wide turn for its
 * hosts file and holds it until the helper has finished, so two rewrites of one file never overlap
 * within the process. addMapping first reads the file itself and skips the helper, and with it the
 * authentication prompt, when a matching line is already there. A failed helper run surfaces as
 * ProjectDomainMappingError.
 */
#include "platform/linux/PkexecHostsFileMapping.h"

#include "app/LocalDomainRule.h"
#include "core/Files.h"
#include "platform/linux/HostsFileLine.h"
#include "runtime/AsyncKeyedLock.h"

#include <QCoreApplication>
#include <QUtf8StringView>

#include <unistd.h>

namespace tavolen::platform {

namespace {

constexpr QLatin1StringView defaultHostsFile("/etc/hosts");

// One queue per hosts file for the whole process: a rewrite that read the file before another
// one wrote it would drop that one's line.
runtime::AsyncKeyedLock &hostsFileRewrites()
{
    // This function-local static is built on first use and shared by every instance; turns are
    // keyed by the hosts file path.
    static runtime::AsyncKeyedLock rewrites;
    return rewrites;
}

// Besides \n and \r, vertical tab, form feed, NEL and the Unicode line and paragraph separators
// also end a line. A CR LF pair yields an empty line between its two characters, and that line has
// no fields.
bool isLineBreak(QChar character)
{
    switch (character.unicode()) {
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u'\u0085':
    case u'\u2028':
    case u'\u2029':
        return true;
    default:
        return false;
    }
}

// The line's fields, split at runs of white space.
QStringList fields(QStringView line)
{
    QStringList fields;
    qsizetype start = -1;
    // The loop runs one past the end so that a field reaching the end of the line is still
    // appended. For example "a  b" gives ["a", "b"], and a blank line gives an empty list.
    for (qsizetype index = 0; index <= line.size(); ++index) {
        const bool space = index == line.size() || line.at(index).isSpace();
        if (space && start >= 0) {
            fields.append(line.sliced(start, index - start).toString());
            start = -1;
        } else if (!space && start < 0) {
            start = index;
        }
    }
    return fields;
}

} // namespace

PkexecHostsFileMapping::Settings PkexecHostsFileMapping::Settings::ofThisProcess()
{
    Settings settings;
    // The helper is looked for in the folder of the running executable.
    settings.helperProgram = QCoreApplication::applicationDirPath() + QLatin1Char('/')
                             + QLatin1String(hostsHelperExecutableName);
    settings.runsAsRoot = ::geteuid() == 0;
    return settings;
}

PkexecHostsFileMapping::PkexecHostsFileMapping(std::shared_ptr<core::CommandRunning> commandRunner,
                                               Settings settings)
    : m_commandRunner(std::move(commandRunner))
    , m_settings(std::move(settings))
{}

QString PkexecHostsFileMapping::marker(const QUuid &projectID)
{
    // value() would throw for a refused identifier, but a QUuid printed WithoutBraces is always
    // the 36-character hyphenated form.
    return QString::fromStdString(
        hostsFileMarker(projectID.toString(QUuid::WithoutBraces).toStdString()).value());
}

QCoro::Task<void> PkexecHostsFileMapping::addMapping(QString domain, QString host, QUuid projectID)
{
    // The helper checks the same again; refusing here spares the user a pointless prompt.
    if (!isHostsFileAddress(host.toStdString())
        || !app::isNormalLocalDomain(domain.toStdString())) {
        throw app::ProjectDomainMappingError::invalidMapping();
    }
    const QString projectMarker = marker(projectID);
    // The turn is held by `turn` until the coroutine ends, so both the file check and the helper
    // run happen under it. A check made before acquiring the turn could see a file that another
    // rewrite is about to change.
    const auto turn = co_await hostsFileRewrites().acquire(m_settings.hostsFile);
    if (hasCurrentMapping(domain, host, projectMarker)) {
        co_return;
    }
    QStringList arguments = helperArguments(QStringLiteral("add"));
    arguments << projectID.toString(QUuid::WithoutBraces) << host << domain;
    co_await runHelper(std::move(arguments));
}

QCoro::Task<void> PkexecHostsFileMapping::removeMapping(QUuid projectID)
{
    const auto turn = co_await hostsFileRewrites().acquire(m_settings.hostsFile);
    QStringList arguments = helperArguments(QStringLiteral("remove"));
    arguments << projectID.toString(QUuid::WithoutBraces);
    co_await runHelper(std::move(arguments));
}

bool PkexecHostsFileMapping::hasCurrentMapping(const QString &domain,
                                               const QString &host,
                                               const QString &marker) const
{
    QByteArray bytes;
    try {
        bytes = core::readFile(m_settings.hostsFile);
    } catch (const core::FileError &) {
        // Unreadable only means that the line is written again.
        return false;
    }
    // Text that is not valid UTF-8 counts as no match, so the helper runs and decides.
    if (!QUtf8StringView(bytes).isValidUtf8()) {
        return false;
    }
    const QString text = QString::fromUtf8(bytes);
    qsizetype start = 0;
    // The loop runs to text.size() inclusive so that the last line, which has no trailing break,
    // is still checked.
    for (qsizetype index = 0; index <= text.size(); ++index) {
        if (index < text.size() && !isLineBreak(text.at(index))) {
            continue;
        }
        const QStringList lineFields = fields(QStringView(text).sliced(start, index - start));
        start = index + 1;
        // Fields from the third on are joined with single spaces because the marker itself
        // contains a space: "# Tavolen:<id>" splits into "#" and "Tavolen:<id>". A line with
        // anything after the marker does not match.
        if (lineFields.size() >= 3 && lineFields.at(0) == host && lineFields.at(1) == domain
            && lineFields.mid(2).join(QLatin1Char(' ')) == marker) {
            return true;
        }
    }
    return false;
}

QStringList PkexecHostsFileMapping::helperArguments(const QString &command) const
{
    QStringList arguments{command};
    // Through pkexec the helper takes no other file; it is named only where it differs.
    if (m_settings.hostsFile != defaultHostsFile) {
        arguments << QStringLiteral("--hosts-file") << m_settings.hostsFile;
    }
    return arguments;
}

QCoro::Task<void> PkexecHostsFileMapping::runHelper(QStringList arguments)
{
    QString program = m_settings.helperProgram;
    // Through pkexec, the helper path becomes pkexec's first argument, followed by the helper's
    // own arguments.
    if (!m_settings.runsAsRoot) {
        arguments.prepend(program);
        program = m_settings.pkexecProgram;
    }
    // No deadline: a person may take their time over the authentication dialog.
    const core::CommandOptions options;
    const core::CommandResult result = co_await m_commandRunner->run(program, arguments, options);
    // Any unsuccessful result becomes commandFailed, carrying the runner's own description of the
    // failure.
    if (!result.succeeded()) {
        throw app::ProjectDomainMappingError::commandFailed(result.failureDescription());
    }
}

} // namespace tavolen::platform
