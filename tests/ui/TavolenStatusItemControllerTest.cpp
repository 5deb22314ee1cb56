/*
 * Tests TavolenStatusItemController on its own, with no tray and a counter or plain widget in
 * place of the app's window opening. openDestination maps an action's data to a sidebar
 * destination and stores it in the navigation model. It then brings forward a top-level widget
 * named as the main window, or calls openMainWindow when there is none. Unknown text and a null
 * action change nothing, and a window marked as closing no longer counts.
 */
#include "ui/TavolenStatusItemController.h"

#include "app/AppConstants.h"

#include "ShellFixture.h"
#include "support/PrintTo.h"

#include <QAction>
#include <QPointer>

namespace tavolen::ui {
namespace {

using namespace std::chrono_literals;

class TavolenStatusItemControllerTest : public testing::ShellFixture
{
protected:
    QAction *destination(const QString &text)
    {
        // Parenting the actions to m_actions means they are deleted with the fixture.
        auto *action = new QAction(&m_actions);
        action->setData(text);
        return action;
    }

    QObject m_actions;
    TavolenStatusItemController m_statusItem{&m_navigation, StatusItemIntervals{1ms, 1h}};
};

TEST_F(TavolenStatusItemControllerTest, AnUnknownEntryDoesNothing)
{
    int opened = 0;
    m_statusItem.openMainWindow = [&opened] { ++opened; };
    m_navigation.select(app::SidebarDestination::Settings);
    for (const QString &text :
         {QStringLiteral("Projects"), QStringLiteral(""), QStringLiteral("logs")}) {
        m_statusItem.openDestination(destination(text));
    }
    m_statusItem.openDestination(nullptr);
    EXPECT_EQ(m_navigation.selection(), app::SidebarDestination::Settings);
    EXPECT_EQ(opened, 0);
}

TEST_F(TavolenStatusItemControllerTest, WithoutAWindowItOpensOneAndFrontsItLater)
{
    QPointer<QWidget> opened;
    m_statusItem.openMainWindow = [&opened] {
        // The widget has no parent, so the fixture's destructor deletes it along with the other
        // top-level widgets.
        opened = new QWidget;
        opened->setObjectName(app::mainWindowIdentifier());
    };
    m_statusItem.openDestination(destination(QStringLiteral("environments")));
    EXPECT_EQ(m_navigation.selection(), app::SidebarDestination::Environments);
    ASSERT_TRUE(opened);
    // The new window is shown only later through the event loop, not inside openDestination.
    EXPECT_FALSE(opened->isVisible());
    EXPECT_TRUE(testing::waitUntil([&opened] { return opened->isVisible(); }));
}

TEST_F(TavolenStatusItemControllerTest, AnOpenWindowIsFrontedWithoutOpeningAnother)
{
    int opened = 0;
    m_statusItem.openMainWindow = [&opened] { ++opened; };
    auto *window = new QWidget;
    window->setObjectName(app::mainWindowIdentifier());
    window->showMinimized();
    m_statusItem.openDestination(destination(QStringLiteral("projects")));
    EXPECT_EQ(opened, 0);
    // The existing window is shown and restored from minimized, and no other window is opened.
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(TavolenStatusItemControllerTest, AClosedWindowNoLongerCounts)
{
    auto *window = new QWidget;
    window->setObjectName(app::mainWindowIdentifier());
    // mainWindow() finds the widget by object name alone, even though it has never been shown.
    EXPECT_EQ(TavolenStatusItemController::mainWindow(), window);
    // A window marked with this property is ignored, so one that is on its way to closing cannot
    // be fronted.
    window->setProperty(closingProperty, true);
    EXPECT_EQ(TavolenStatusItemController::mainWindow(), nullptr);
}

TEST_F(TavolenStatusItemControllerTest, WithoutAWayToOpenOneNothingHappens)
{
    m_statusItem.openDestination(destination(QStringLiteral("settings")));
    // The selection still changes even though no window can be opened.
    EXPECT_EQ(m_navigation.selection(), app::SidebarDestination::Settings);
    EXPECT_EQ(TavolenStatusItemController::mainWindow(), nullptr);
}

} // namespace
} // namespace tavolen::ui
