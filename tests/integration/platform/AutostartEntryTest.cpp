#include "core/CommandRunner.h"
#include "platform/linux/XdgAutostartLaunchAtLoginService.h"

#include "support/CaseName.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tavolen::platform {

namespace {

struct LaunchCase
{
    const char *name;
    // The folder the program lies in, below the test's folder.
    QString folder;
};

class AutostartEntryLaunch : public ::testing::TestWithParam<LaunchCase>
{};

// GLib's own launcher, as desktop sessions use it, starts the program the entry names.
TEST_P(AutostartEntryLaunch, StartsTheProgramItNames)
{
    testing::TemporaryFolder folder;
    const QString marker = folder.filePath(QStringLiteral("started"));
    const QString program
        = folder.write(GetParam().folder + QStringLiteral("/tavolen"),
                       "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker.toUtf8() + "'\n");
    QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);

    XdgAutostartLaunchAtLoginService login({folder.filePath(QStringLiteral("autostart")), program});
    login.registerLoginItem();
    ASSERT_EQ(login.status(), app::LaunchAtLoginStatus::Enabled);

    core::CommandRunner runner;
    const QStringList arguments{QStringLiteral("launch"), login.entryPath()};
    const core::CommandResult launched = testing::runSync(
        runner.run(QStringLiteral("/usr/bin/gio"), arguments, core::CommandOptions()));
    ASSERT_TRUE(launched.succeeded()) << launched.failureDescription().toStdString();

    // gio returns once the program is spawned; it writes the marker soon after.
    EXPECT_TRUE(testing::pollUntil([&folder, &program] {
        return QString::fromUtf8(folder.read(QStringLiteral("started"))) == program;
    })) << folder.read(QStringLiteral("started")).toStdString();
}

// GLib looks the program up before expanding "%%", so a path with a percent sign is left out.
INSTANTIATE_TEST_SUITE_P(
    Folders,
    AutostartEntryLaunch,
    ::testing::Values(LaunchCase{"Plain", QStringLiteral("bin")},
                      LaunchCase{"Spaces", QStringLiteral("Tavolen App/bin")},
                      LaunchCase{"QuotesAndBackslash", QStringLiteral("it's \"a\" \\ folder")},
                      LaunchCase{"ShellCharacters", QStringLiteral("$HOME `id`;|&<>*?#()~")},
                      LaunchCase{"NonAscii", QStringLiteral("Програми")}),
    testing::CaseName());

} // namespace

} // namespace tavolen::platform
