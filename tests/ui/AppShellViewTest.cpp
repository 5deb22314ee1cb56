/*
 * Tests AppShellView over ShellFixture's services and shared navigation. They cover the start
 * page, a new page widget for each sidebar choice, all windows following one selection, one launch
 * log entry per shell, size bounds, and handing the status item a way to open windows. makeShell
 * shows each shell, and settle() lets pending deletions run before a QPointer to an old page is
 * checked.
 */
#include "ui/AppShellView.h"

#include "ui/EnvironmentsView.h"
#include "ui/SettingsView.h"
#include "ui/TavolenStatusItemController.h"

#include "ShellFixture.h"
#include "support/PrintTo.h"

#include <QAction>
#include <QListWidget>
#include <QPointer>
#include <QSplitter>

namespace tavolen::ui {
namespace {

using testing::settle;

class AppShellViewTest : public testing::ShellFixture
{
protected:
    // The shell is shown, so show-time work such as logging the launch happens before the test
    // inspects it.
    std::unique_ptr<AppShellView> makeShell(TavolenStatusItemController *statusItem = nullptr,
                                            std::function<void()> open = {})
    {
        auto shell = std::make_unique<AppShellView>(m_services, statusItem, std::move(open));
        shell->resize(1100, 720);
        shell->show();
        return shell;
    }
};

TEST_F(AppShellViewTest, StartsOnTheProjectsPage)
{
    const auto shell = makeShell();
    EXPECT_EQ(shell->page()->objectName(), u"projects-placeholder");
    ASSERT_EQ(shell->sidebar()->selectedItems().size(), 1);
    EXPECT_EQ(shell->sidebar()->selectedItems().first()->data(Qt::UserRole).toString(),
              u"projects");
    EXPECT_EQ(shell->sidebar()->count(), 3);
    EXPECT_EQ(shell->sidebar()->item(1)->text(), u"Environments");
}

TEST_F(AppShellViewTest, EachChoiceBuildsItsPageAnew)
{
    const auto shell = makeShell();
    // Row 2 is Settings: the sidebar has three rows, and row 1 is Environments.
    shell->sidebar()->setCurrentRow(2);
    EXPECT_EQ(m_navigation.selection(), app::SidebarDestination::Settings);
    QPointer<QWidget> settings = shell->page();
    EXPECT_NE(qobject_cast<SettingsView *>(settings.data()), nullptr);

    shell->sidebar()->setCurrentRow(0);
    // The old page disappears only once pending events have run, so the QPointer is checked after
    // settle().
    settle();
    EXPECT_TRUE(settings.isNull());
    QPointer<QWidget> projects = shell->page();
    // Selecting through the navigation model, not the sidebar, also replaces the page and moves
    // the sidebar row.
    m_navigation.select(app::SidebarDestination::Environments);
    EXPECT_NE(qobject_cast<EnvironmentsView *>(shell->page()), nullptr);
    settle();
    EXPECT_TRUE(projects.isNull());
    EXPECT_EQ(shell->sidebar()->currentRow(), 1);
}

TEST_F(AppShellViewTest, ClearingTheSelectionShowsProjects)
{
    // The selection is made before the shell exists, so clearing it must still fall back to
    // projects.
    m_navigation.select(app::SidebarDestination::Settings);
    const auto shell = makeShell();
    shell->sidebar()->clearSelection();
    EXPECT_EQ(m_navigation.selection(), std::nullopt);
    EXPECT_EQ(shell->page()->objectName(), u"projects-placeholder");
}

TEST_F(AppShellViewTest, EveryWindowFollowsTheSharedSelection)
{
    const auto first = makeShell();
    const auto second = makeShell();
    first->sidebar()->setCurrentRow(1);
    EXPECT_EQ(second->sidebar()->currentRow(), 1);
    EXPECT_NE(qobject_cast<EnvironmentsView *>(second->page()), nullptr);
    // Windows share the selection but each owns its own page widget.
    EXPECT_NE(first->page(), second->page());
}

TEST_F(AppShellViewTest, LogsTheLaunchOncePerShell)
{
    const auto first = makeShell();
    // Hiding and showing the same shell adds no second launch entry.
    first->hide();
    first->show();
    EXPECT_EQ(launchEntries(), 1);
    const auto second = makeShell();
    EXPECT_EQ(launchEntries(), 2);
}

TEST_F(AppShellViewTest, KeepsItsSizesWithinTheirBounds)
{
    const auto shell = makeShell();
    EXPECT_EQ(shell->minimumSize(), QSize(900, 600));
    EXPECT_EQ(shell->sidebar()->minimumWidth(), 190);
    EXPECT_EQ(shell->sidebar()->maximumWidth(), 280);
    EXPECT_EQ(shell->splitter()->sizes().first(), 220);
    EXPECT_FALSE(shell->splitter()->isCollapsible(0));
}

TEST_F(AppShellViewTest, TheShownShellHandsTheTrayItsWayToOpenWindows)
{
    TavolenStatusItemController statusItem(&m_navigation);
    int opened = 0;
    const auto shell = makeShell(&statusItem, [&opened] { ++opened; });
    ASSERT_TRUE(statusItem.openMainWindow);
    statusItem.openMainWindow();
    EXPECT_EQ(opened, 1);
}

} // namespace
} // namespace tavolen::ui
