#pragma once

#include "app/LaunchAtLoginServicing.h"
#include "core/Error.h"

#include <QCoreApplication>
#include <QString>

namespace tavolen::platform {

// The autostart entry could not be written or removed as asked.
class LaunchAtLoginError : public core::Error
{
public:
    using core::Error::Error;
};

// Starts the application at login through an XDG autostart entry, tavolen.desktop in the user's
// autostart folder. The entry counts as enabled only while it is the one this service writes
// and runs this very program; an entry of that name written by anyone else is left alone.
// Linux asks no approval for autostart entries, so the status is never RequiresApproval.
class XdgAutostartLaunchAtLoginService final : public app::LaunchAtLoginServicing
{
public:
    struct Settings
    {
        QString autostartDirectory = defaultAutostartDirectory();
        // The program the entry starts.
        QString executablePath = QCoreApplication::applicationFilePath();
    };

    // "autostart" in $XDG_CONFIG_HOME when that is an absolute path, else in ~/.config.
    [[nodiscard]] static QString defaultAutostartDirectory();
    [[nodiscard]] static QString autostartDirectory(const QString &configHome,
                                                    const QString &homeDirectory);

    explicit XdgAutostartLaunchAtLoginService(Settings settings);

    [[nodiscard]] QString entryPath() const;

    // NotRegistered without an entry of ours (or with one the desktop is told to ignore),
    // Enabled when ours runs this program, NotFound when ours runs another.
    [[nodiscard]] app::LaunchAtLoginStatus status() const override;
    // Writes the entry whole, unless ours already runs this program. Throws LaunchAtLoginError
    // when another entry of that name is in the way or this program cannot be named in one,
    // core::FileError when the folder or the file cannot be written.
    void registerLoginItem() override;
    // Removes an entry of ours; leaves any other file alone. Throws core::FileError.
    void unregister() override;
    // Does nothing: desktops keep no common settings page for autostart entries, and without
    // an approval step nothing calls for one.
    void openSystemSettingsLoginItems() override;

private:
    enum class Entry { Missing, Foreign, Hidden, RunsThisProgram, RunsAnotherProgram };

    [[nodiscard]] Entry inspect() const;
    [[nodiscard]] bool runsThisProgram(const QString &exec) const;

    Settings m_settings;
};

} // namespace tavolen::platform
