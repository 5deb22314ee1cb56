// The projects page over the application's view model: its loop while it exists, rows kept and
// updated by project id, the sheets it opens with the right copy of a project, the removal and
// the alerts shown one at a time.
#include "ui/ProjectsView.h"

#include "ui/CreateProjectView.h"
#include "ui/EmptyStateView.h"
#include "ui/ProjectLANAccessView.h"
#include "ui/ProjectLogsView.h"
#include "ui/ProjectRowView.h"
#include "ui/ProjectSettingsView.h"

#include "ProjectsScenery.h"
#include "ShellFixture.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

using testing::settle;
using testing::waitUntil;

// Counts exact matches only, so "status" does not count "state Shop" entries.
qsizetype countOf(const QStringList &calls, const QString &call)
{
    return calls.count(call);
}

// Switches to English before each page, and runs the view model's loop every 20 ms so refreshes
// happen within the tests' waits.
class ProjectsViewTest : public ::testing::Test
{
protected:
    ProjectsViewTest() { testing::useEnglish(); }

    // Returned as a unique pointer so a test can destroy the page mid-test and check that its loop
    // stops.
    std::unique_ptr<ProjectsView> showPage()
    {
        auto page = std::make_unique<ProjectsView>(m_scenery.services());
        page->resize(1100, 600);
        page->show();
        return page;
    }

    testing::ProjectsScenery m_scenery{std::chrono::milliseconds(20)};
};

// Four status queries mean the first load and at least three refreshes; after the page goes, a 120
// ms pause spans six refresh intervals and must add no query.
TEST_F(ProjectsViewTest, ThePagesLoopLoadsThenRefreshesUntilThePageGoesAway)
{
    m_scenery.storage->stored = {m_scenery.project(QStringLiteral("Shop"))};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil(
        [&] { return countOf(m_scenery.runtime->calls, QStringLiteral("status")) >= 4; }));
    EXPECT_EQ(page->rows().size(), 1);
    page.reset();
    settle();
    const qsizetype after = countOf(m_scenery.runtime->calls, QStringLiteral("status"));
    // A predicate that is never true turns waitUntil into a plain wait of the given length.
    waitUntil([] { return false; }, std::chrono::milliseconds(120));
    EXPECT_EQ(countOf(m_scenery.runtime->calls, QStringLiteral("status")), after);
}

// Holding the storage's "load" keeps the first load pending, so the page is seen empty before any
// project arrives; the projects set before release are what the load then returns.
TEST_F(ProjectsViewTest, WithNoProjectsTheEmptyStateFillsThePageAndTheButtonStays)
{
    m_scenery.storage->gate.hold(QStringLiteral("load"));
    std::unique_ptr<ProjectsView> page = showPage();
    auto *content = page->findChild<QStackedWidget *>();
    EXPECT_EQ(content->currentWidget()->objectName(), QStringLiteral("projects-empty"));
    EXPECT_TRUE(page->findChild<QPushButton *>(QStringLiteral("new-project"))->isVisible());
    m_scenery.storage->stored = {m_scenery.project(QStringLiteral("Shop"))};
    m_scenery.storage->gate.release(QStringLiteral("load"));
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));
    EXPECT_EQ(content->currentWidget()->objectName(), QStringLiteral("projects-list"));
}

// Refreshes ask with another inquiry than UserAction, so the user counter stays at 0 until the
// retry button is pressed.
TEST_F(ProjectsViewTest, AnUnavailableRuntimeShowsItsReasonAndCanBeTriedAgain)
{
    const QString reason = QStringLiteral("The administrator authentication was dismissed.");
    m_scenery.runtime->statusResult = core::DevelopmentRuntimeStatus::notRunning(reason);
    m_scenery.storage->stored = {m_scenery.project(QStringLiteral("Shop"))};
    std::unique_ptr<ProjectsView> page = showPage();
    auto *banner = page->findChild<QWidget *>(QStringLiteral("runtime-unavailable"));
    ASSERT_NE(banner, nullptr);
    ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }));
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("runtime-unavailable-reason"))->text(),
              reason);
    EXPECT_EQ(banner->accessibleName(), QStringLiteral("Tavolen Runtime is not available"));
    EXPECT_EQ(page->rows().size(), 1) << "the projects stay listed";
    auto *retry = page->findChild<QPushButton *>(QStringLiteral("runtime-try-again"));
    EXPECT_EQ(retry->accessibleName(), QStringLiteral("Try Again"));
    EXPECT_EQ(m_scenery.runtime->userActionStatusQueries, 0) << "refreshes ask on their own";

    m_scenery.runtime->statusResult = core::DevelopmentRuntimeStatus::ready(QStringLiteral("1.0"));
    // Pressed while no refresh runs: the button waits for a running one.
    ASSERT_TRUE(waitUntil([&] { return retry->isEnabled(); }));
    retry->click();
    // The click's status query is counted before the click returns, with no wait.
    EXPECT_EQ(m_scenery.runtime->userActionStatusQueries, 1);
    EXPECT_TRUE(waitUntil([&] { return !banner->isVisible(); }));
}

// Rows are matched by project id, so a refresh that changes a project updates the same widget
// instead of replacing it, and a removal drops only its own row.
TEST_F(ProjectsViewTest, RowsAreKeptByProjectAndFollowTheViewModel)
{
    const core::Project shop = m_scenery.project(QStringLiteral("Shop"));
    const core::Project blog = m_scenery.project(QStringLiteral("Blog"));
    m_scenery.storage->stored = {shop, blog};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 2; }));
    ProjectRowView *shopRow = page->row(shop.id);
    ProjectRowView *blogRow = page->row(blog.id);
    EXPECT_EQ(page->rows(), (QList<ProjectRowView *>{shopRow, blogRow}));

    // A refresh that finds the project running changes the same row.
    m_scenery.runtime->states.insert(QStringLiteral("Shop"), core::ProjectState::running());
    // Usage is stored for Shop so the next refresh gives its row a resource usage value.
    m_scenery.runtime->usage.insert(QStringLiteral("Shop"), {2, 0, 5'000'000});
    ASSERT_TRUE(
        waitUntil([&] { return shopRow->data().project.state == core::ProjectState::running(); }));
    EXPECT_EQ(page->row(shop.id), shopRow);
    EXPECT_TRUE(waitUntil([&] { return shopRow->data().resourceUsage.has_value(); }));

    testing::runSync(page->viewModel().removeProject(blog.id));
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));
    EXPECT_EQ(page->row(blog.id), nullptr);
    EXPECT_EQ(page->rows().first(), shopRow);
}

// The environment is prepared so the settings sheet can open for the project; the edited name must
// survive the project's state changes while saving waits for the start to end.
TEST_F(ProjectsViewTest, TheSettingsSheetFollowsTheCurrentProjectAndKeepsItsFields)
{
    m_scenery.prepareBuiltIn(QStringLiteral("apache-php-8.4"));
    const core::Project shop = m_scenery.project(QStringLiteral("Shop"));
    m_scenery.storage->stored = {shop};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));
    page->row(shop.id)->findChild<QToolButton *>(QStringLiteral("settings"))->click();
    ProjectSettingsView *sheet = page->settingsSheet();
    ASSERT_NE(sheet, nullptr);
    auto *name = sheet->findChild<QLineEdit *>(QStringLiteral("name"));
    name->setText(QStringLiteral("Shop 2"));
    // setText does not emit textEdited, so the edit is signalled by hand as a typed change would
    // be.
    emit name->textEdited(name->text());

    // Held so the start stays in its starting state while the sheet is checked.
    m_scenery.runtime->gate.hold(QStringLiteral("start"));
    auto start = page->viewModel().startProject(shop.id);
    ASSERT_TRUE(
        waitUntil([&] { return sheet->project().state == core::ProjectState::starting(); }));
    EXPECT_EQ(name->text(), QStringLiteral("Shop 2"));
    EXPECT_FALSE(sheet->findChild<QPushButton *>(QStringLiteral("save"))->isEnabled());
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("hint"))->text(),
              qtTrId("project.settings.waitForProject"));
    m_scenery.runtime->gate.release(QStringLiteral("start"));
    testing::runSync(std::move(start));
    ASSERT_TRUE(waitUntil([&] { return sheet->project().state == core::ProjectState::running(); }));
    EXPECT_TRUE(sheet->findChild<QPushButton *>(QStringLiteral("save"))->isEnabled());
    sheet->reject();
}

// The LAN sheet builds its address from the scenery's host name and the project's own HTTPS port,
// 8444 rather than the allocator's 8443; the logs sheet gets the project the row shows.
TEST_F(ProjectsViewTest, LogsAndLANSheetsGetTheProjectAsTheRowShowedIt)
{
    core::Project shop = m_scenery.project(QStringLiteral("Shop"), core::ProjectState::running());
    shop.lanAccessEnabled = true;
    shop.httpsPort = 8444;
    m_scenery.storage->stored = {shop};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));
    ProjectRowView *row = page->row(shop.id);

    row->findChild<QToolButton *>(QStringLiteral("lan-access"))->click();
    ASSERT_NE(page->lanAccessSheet(), nullptr);
    EXPECT_EQ(page->lanAccessSheet()->lanURL(), QUrl(QStringLiteral("https://studio.local:8444")));
    page->lanAccessSheet()->accept();
    settle();

    row->findChild<QToolButton *>(QStringLiteral("logs"))->click();
    ASSERT_NE(page->logsSheet(), nullptr);
    EXPECT_EQ(page->logsSheet()->viewModel().project(), row->data().project);
    EXPECT_TRUE(page->logsSheet()->isModal()
                || page->logsSheet()->windowModality() == Qt::WindowModal);
    page->logsSheet()->accept();
}

// While the mapping's removal is held, the pending project is already cleared and the row stays
// but offers no second removal and no start; releasing the gate lets the removal finish and the
// row go.
TEST_F(ProjectsViewTest, ConfirmingARemovalClearsThePendingProjectBeforeTheCall)
{
    const core::Project blog = m_scenery.project(QStringLiteral("Blog"));
    m_scenery.storage->stored = {blog};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));
    page->row(blog.id)->findChild<QToolButton *>(QStringLiteral("remove"))->click();
    auto *confirmation = page->findChild<QMessageBox *>(QStringLiteral("remove-confirmation"));
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), qtTrId("project.remove.confirmation.title"));
    EXPECT_EQ(confirmation->informativeText(), qtTrId("project.remove.confirmation.message"));
    EXPECT_EQ(page->projectPendingRemoval(), blog);

    // The mapping's removal waits, so the view model's removal is still running.
    m_scenery.mapping->gate.hold(QStringLiteral("remove"));
    confirmation->findChild<QPushButton *>(QStringLiteral("confirm-remove"))->click();
    EXPECT_EQ(page->projectPendingRemoval(), std::nullopt);
    EXPECT_EQ(page->rows().size(), 1);
    // Meanwhile the row offers neither another removal nor a start.
    EXPECT_FALSE(
        page->row(blog.id)->findChild<QToolButton *>(QStringLiteral("remove"))->isEnabled());
    EXPECT_FALSE(
        page->row(blog.id)->findChild<QPushButton *>(QStringLiteral("start"))->isEnabled());
    m_scenery.mapping->gate.release(QStringLiteral("remove"));
    EXPECT_TRUE(waitUntil([&] { return page->rows().isEmpty(); }));
}

// Rejecting the confirmation clears the pending project and reaches no runtime removal, which
// would be recorded as "remove Blog".
TEST_F(ProjectsViewTest, CancellingARemovalKeepsTheProject)
{
    const core::Project blog = m_scenery.project(QStringLiteral("Blog"));
    m_scenery.storage->stored = {blog};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));
    page->confirmRemoval(blog);
    auto *confirmation = page->findChild<QMessageBox *>(QStringLiteral("remove-confirmation"));
    ASSERT_NE(confirmation, nullptr);
    confirmation->reject();
    settle();
    EXPECT_EQ(page->projectPendingRemoval(), std::nullopt);
    EXPECT_EQ(page->rows().size(), 1);
    EXPECT_FALSE(m_scenery.runtime->calls.contains(QStringLiteral("remove Blog")));
}

// A running project cannot be removed, so the removal ends in an error alert whose title and text
// are the lifecycle title and whose details are the page's removal message; accepting it clears
// that message.
TEST_F(ProjectsViewTest, AFailedRemovalShowsItsReasonUnderTheLifecycleTitle)
{
    const core::Project shop
        = m_scenery.project(QStringLiteral("Shop"), core::ProjectState::running());
    m_scenery.storage->stored = {shop};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));
    // A running project must be stopped first: the view model refuses.
    page->confirmRemoval(shop);
    page->removePendingProject();
    ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr; }));
    EXPECT_EQ(page->alert()->windowTitle(), qtTrId("project.lifecycle.error.title"));
    EXPECT_EQ(page->alert()->text(), qtTrId("project.lifecycle.error.title"));
    EXPECT_EQ(page->alert()->informativeText(), page->removalErrorMessage());
    page->alert()->accept();
    settle();
    EXPECT_EQ(page->removalErrorMessage(), std::nullopt);
    EXPECT_EQ(page->rows().size(), 1);
}

// A certificate notice from the first start and an error from the failed second start are both
// pending; only one alert exists at a time, the second comes after the first is accepted, and each
// acceptance clears its own message.
TEST_F(ProjectsViewTest, AlertsComeOneAtATimeAndEachClosingDismissesItsMessage)
{
    const core::Project shop = m_scenery.project(QStringLiteral("Shop"));
    m_scenery.storage->stored = {shop};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));

    // A first start trusts the certificate (a notice), and a start of a runtime that is not
    // installed fails (an error).
    testing::runSync(page->viewModel().startProject(shop.id));
    ASSERT_TRUE(page->viewModel().certificateTrustMessage());
    testing::runSync(page->viewModel().stopProject(shop.id));
    m_scenery.runtime->statusResult = core::DevelopmentRuntimeStatus::notInstalled();
    testing::runSync(page->viewModel().startProject(shop.id));
    ASSERT_TRUE(page->viewModel().lifecycleErrorMessage());

    ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr; }));
    EXPECT_EQ(page->findChildren<QMessageBox *>(QStringLiteral("projects-alert")).size(), 1);
    QMessageBox *first = page->alert();
    const QString firstTitle = first->windowTitle();
    first->accept();
    ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr && page->alert() != first; }));
    EXPECT_NE(page->alert()->windowTitle(), firstTitle);
    page->alert()->accept();
    settle();
    EXPECT_EQ(page->viewModel().lifecycleErrorMessage(), std::nullopt);
    EXPECT_EQ(page->viewModel().certificateTrustMessage(), std::nullopt);
    EXPECT_EQ(page->alert(), nullptr);
}

// An alert raised while the settings sheet is modal is parented to the sheet; if the sheet closes
// before the alert is answered, the alert comes again with the page as its parent, and accepting
// it there clears the error.
TEST_F(ProjectsViewTest, AnAlertArrivingDuringASheetStandsOnTheSheet)
{
    m_scenery.prepareBuiltIn(QStringLiteral("apache-php-8.4"));
    const core::Project shop = m_scenery.project(QStringLiteral("Shop"));
    m_scenery.storage->stored = {shop};
    std::unique_ptr<ProjectsView> page = showPage();
    ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 1; }));
    page->showSettings(shop);
    ASSERT_TRUE(
        waitUntil([&] { return QApplication::activeModalWidget() == page->settingsSheet(); }));
    m_scenery.runtime->statusResult = core::DevelopmentRuntimeStatus::notInstalled();
    testing::runSync(page->viewModel().startProject(shop.id));
    ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr; }));
    EXPECT_EQ(page->alert()->parentWidget(), page->settingsSheet());

    // The sheet goes before the alert was answered: the alert comes again on the page.
    page->settingsSheet()->reject();
    settle();
    ASSERT_TRUE(waitUntil([&] { return page->alert() != nullptr; }));
    EXPECT_EQ(page->alert()->parentWidget(), page.get());
    page->alert()->accept();
    settle();
    EXPECT_EQ(page->viewModel().lifecycleErrorMessage(), std::nullopt);
}

} // namespace
} // namespace tavolen::ui
