// The tray item and the single instance on a desktop with a window manager and a tray host.
#include "app/AppConstants.h"
#include "ui/AppShellView.h"
#include "ui/EnvironmentsView.h"
#include "ui/MainWindow.h"
#include "ui/SettingsView.h"
#include "ui/SingleInstance.h"
#include "ui/TavolenApp.h"

#include "../ShellFixture.h"
#include "support/RunSync.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace tavolen::testing {
// An empty value means the virtual desktop is usable; otherwise it holds the reason it is not.
extern QString desktopUnavailable;
} // namespace tavolen::testing

namespace tavolen::ui {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::waitUntil;

class DesktopTest : public testing::ShellFixture
{
protected:
    void SetUp() override
    {
        // A skipped test never builds the app, so nothing below runs without a desktop.
        if (!testing::desktopUnavailable.isEmpty()) {
            GTEST_SKIP() << "no virtual desktop: " << testing::desktopUnavailable.toStdString();
        }
        // The app is built here rather than as a member, so that the skip check runs before any
        // window or tray item exists.
        m_app = std::make_unique<TavolenApp>(m_services, TavolenAppIntervals{10ms, {100ms, 200ms}});
        m_app->start();
        // The tray host registers the item asynchronously, so the test waits for it before going
        // on.
        ASSERT_TRUE(waitUntil([this] { return m_app->statusItem().isInstalled(); }))
            << "no tray item on the virtual desktop";
    }

    void TearDown() override
    {
        // The app is destroyed before the fixture's destructor deletes the windows left behind.
        m_app.reset();
        // Turned off so that deleting the last window in the fixture's destructor cannot quit the
        // application.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    QAction *menuEntry(const QString &name) const
    {
        return m_app->statusItem().menu()->findChild<QAction *>(name);
    }

    // The main window the window manager shows at the front.
    static MainWindow *frontWindow()
    {
        // activeWindow is null, or some other widget, when the window manager has not focused a
        // MainWindow.
        return qobject_cast<MainWindow *>(QApplication::activeWindow());
    }

    std::unique_ptr<TavolenApp> m_app;
};

TEST_F(DesktopTest, WithATrayTheApplicationOutlivesItsWindows)
{
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_TRUE(m_app->statusItem().statusItem()->isVisible());
    EXPECT_EQ(m_app->statusItem().statusItem()->toolTip(), u"Tavolen");
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

TEST_F(DesktopTest, TheMenuOpensEachDestination)
{
    const QList<QAction *> entries = m_app->statusItem().menu()->actions();
    // The menu holds the three destinations, a separator and the quit entry, in that order.
    ASSERT_EQ(entries.size(), 5);
    EXPECT_TRUE(entries[3]->isSeparator());
    EXPECT_EQ(entries[4]->text(), u"Quit Tavolen");

    MainWindow *window = m_app->mainWindows().first();
    for (const auto &[name, destination] :
         {std::pair{QStringLiteral("open-environments"), app::SidebarDestination::Environments},
          std::pair{QStringLiteral("open-settings"), app::SidebarDestination::Settings},
          std::pair{QStringLiteral("open-projects"), app::SidebarDestination::Projects}}) {
        SCOPED_TRACE(name.toStdString());
        // Minimizing first means each trigger has to restore and raise the window itself.
        window->showMinimized();
        menuEntry(name)->trigger();
        EXPECT_EQ(m_navigation.selection(), destination);
        EXPECT_EQ(m_app->mainWindows().size(), 1);
        // Focus changes come from the window manager, so the test polls for them.
        EXPECT_TRUE(waitUntil([window] { return frontWindow() == window; }));
    }
    // The last entry triggered was projects, so the page ends up on the projects placeholder.
    EXPECT_EQ(window->shell()->page()->objectName(), u"projects-placeholder");
}

TEST_F(DesktopTest, AfterTheLastWindowClosedTheMenuOpensANewOne)
{
    QPointer<MainWindow> first = m_app->mainWindows().first();
    // Closing the only window leaves the tray item as the only way back in.
    first->close();
    settle();
    EXPECT_TRUE(first.isNull());
    menuEntry(QStringLiteral("open-environments"))->trigger();
    ASSERT_EQ(m_app->mainWindows().size(), 1);
    MainWindow *opened = m_app->mainWindows().first();
    EXPECT_NE(qobject_cast<EnvironmentsView *>(opened->shell()->page()), nullptr);
    EXPECT_TRUE(waitUntil([opened] { return frontWindow() == opened; }));
}

TEST_F(DesktopTest, ALaterLaunchFrontsTheFirst)
{
    // This claim uses its own path in the temporary folder, so it is kept apart from any other
    // running instance.
    SingleInstance first(m_folder.filePath(QStringLiteral("instance")));
    QObject::connect(&first,
                     &SingleInstance::activationRequested,
                     m_app.get(),
                     &TavolenApp::showMainWindowOnRequest);
    ASSERT_TRUE(testing::runSync(first.claim()));
    MainWindow *window = m_app->mainWindows().first();
    window->showMinimized();
    // The window manager minimizes asynchronously, so the test waits before starting the second
    // launch.
    ASSERT_TRUE(waitUntil([window] { return window->isMinimized(); }));

    SingleInstance later(m_folder.filePath(QStringLiteral("instance")));
    EXPECT_FALSE(testing::runSync(later.claim()));
    // The later claim's request has to both restore the window and bring it to the front.
    EXPECT_TRUE(waitUntil([window] { return frontWindow() == window && !window->isMinimized(); }));
    EXPECT_EQ(m_app->mainWindows().size(), 1);
}

} // namespace
} // namespace tavolen::ui
