// The tavolen program itself on the virtual desktop: it shows its window, and launching it again
// brings that window to the front instead of starting a second application.
#include "ClientWindows.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tavolen::testing {
// Set by the test main: empty when the virtual desktop runs, otherwise the reason it does not,
// which every test here reports when it skips.
extern QString desktopUnavailable;
} // namespace tavolen::testing

namespace tavolen::ui {
namespace {

using testing::clientWindows;
using testing::windowsNamed;

// Polls `done` every 50 ms until it returns true or the generous deadline passes, and returns
// whether it became true in time.
bool waitFor(const std::function<bool()> &done)
{
    return testing::pollUntil(done, testing::generousDeadline, std::chrono::milliseconds(50));
}

// Each test gets a temporary home, runtime, config and data folder, so the launched program sees
// none of the user's settings or running instance. Both processes share that environment, which is
// what lets the second launch find the first.
class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here means no folder is prepared and no program is started when there is no
        // desktop.
        if (!testing::desktopUnavailable.isEmpty()) {
            GTEST_SKIP() << "no virtual desktop: " << testing::desktopUnavailable.toStdString();
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *folder : {"home", "run", "config", "data"}) {
            QDir().mkpath(m_folder.filePath(QString::fromLatin1(folder)));
        }
        // Owner-only access, the mode the XDG base directory rules require of XDG_RUNTIME_DIR.
        QFile::setPermissions(m_folder.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QStringLiteral("HOME"), m_folder.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                           m_folder.filePath(QStringLiteral("run")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           m_folder.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           m_folder.filePath(QStringLiteral("data")));
        // Forces the X11 backend so the program's windows appear on the virtual desktop that the
        // checks inspect.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_first.setProcessEnvironment(environment);
        m_second.setProcessEnvironment(environment);
    }

    void TearDown() override
    {
        // Only the first launch is stopped here. It gets 5 seconds after terminate() before it is
        // killed.
        if (m_first.state() != QProcess::NotRunning) {
            m_first.terminate();
            if (!m_first.waitForFinished(5000)) {
                m_first.kill();
                m_first.waitForFinished(5000);
            }
        }
    }

    testing::TemporaryFolder m_folder;
    QProcess m_first;
    QProcess m_second;
};

TEST_F(ProgramTest, ASecondLaunchFrontsTheFirstAndEnds)
{
    m_first.start(QStringLiteral(TAVOLEN_PROGRAM), {});
    ASSERT_TRUE(m_first.waitForStarted(int(testing::generousDeadline.count())));
    QStringList windows;
    ASSERT_TRUE(waitFor([&windows] {
        windows = windowsNamed(QStringLiteral("Tavolen"));
        return !windows.isEmpty();
    })) << "the first launch showed no window";
    ASSERT_EQ(windows.size(), 1);
    // Another application's window in front of it.
    QWidget other;
    other.setWindowTitle(QStringLiteral("Other"));
    other.resize(400, 300);
    other.show();
    other.activateWindow();
    // Processing events lets this process's window map and take focus. The wait ends once the
    // window manager reports an active window other than the program's.
    ASSERT_TRUE(waitFor([&windows] {
        QCoreApplication::processEvents();
        const QStringList active = clientWindows("_NET_ACTIVE_WINDOW");
        return !active.isEmpty() && active != windows;
    }));

    m_second.start(QStringLiteral(TAVOLEN_PROGRAM), {});
    // The second launch has to end on its own, and one that is still running at the deadline fails
    // the test.
    ASSERT_TRUE(m_second.waitForFinished(int(testing::generousDeadline.count())));
    EXPECT_EQ(m_second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_second.exitCode(), 0) << m_second.readAllStandardError().toStdString();
    EXPECT_EQ(m_first.state(), QProcess::Running);
    EXPECT_EQ(windowsNamed(QStringLiteral("Tavolen")), windows);
    // Polled, since the activation may reach the window manager after the second process has
    // exited.
    EXPECT_TRUE(waitFor([&windows] { return clientWindows("_NET_ACTIVE_WINDOW") == windows; }));
}

} // namespace
} // namespace tavolen::ui
