/*
 * Checks how the projects view model refreshes runtime and project states. A second refresh
 * started while one is running returns at once, and an unready runtime stops the refresh before
 * any project is queried. Each project takes the state the runtime reports, keeping its host only
 * while running. Further cases cover unmapped running projects, failed state queries, which
 * changes get saved, projects removed or started while a state query waits, and which status
 * inquiries count as the user's own. The tests hold and release named calls on the fixture's
 * runtime, mapping and storage stubs to interleave operations, then read results through
 * current(), the call lists and the journal.
 */
#include "ProjectsViewModelFixture.h"
#include "support/CaseName.h"

namespace tavolen::testing {

namespace {

using core::DevelopmentRuntimeStatus;
using core::Project;
using core::ProjectDesiredState;
using core::ProjectRuntimeResourceUsage;
using core::ProjectState;

TEST_F(ProjectsViewModelTest, ARefreshWhileOneRunsReturnsAtOnce)
{
    seed({project(QStringLiteral("Shop"))});
    m_runtime->hold(QStringLiteral("status"));
    auto first = model().refreshRuntimeAndProjectStates();
    EXPECT_TRUE(model().isRefreshing());

    // This refresh runs to completion while the first still waits on status; the call list still
    // has one status entry, so it made no query of its own.
    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(m_runtime->calls, QStringList{QStringLiteral("status")});
    m_runtime->release(QStringLiteral("status"));
    // Releasing status lets the first refresh go on, ask Shop's state exactly once and clear the
    // refreshing flag.
    runSync(std::move(first));
    EXPECT_FALSE(model().isRefreshing());
    EXPECT_EQ(m_runtime->calls.count(QStringLiteral("state Shop")), 1);
}

TEST_F(ProjectsViewModelTest, AnUnreadyRuntimeIsRecordedAndNoProjectIsAsked)
{
    const Project shop
        = project(QStringLiteral("Shop"), ProjectState::running(), ProjectDesiredState::Running);
    seed({shop});
    m_runtime->statusResult = DevelopmentRuntimeStatus::notRunning(QStringLiteral("down"));

    // The runtime reports not running, so the status is recorded and no project query follows;
    // Shop keeps its running record and no lifecycle error appears.
    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(model().runtimeStatus(),
              DevelopmentRuntimeStatus::notRunning(QStringLiteral("down")));
    EXPECT_EQ(m_runtime->calls, QStringList{QStringLiteral("status")});
    EXPECT_EQ(current(shop.id), shop);
    EXPECT_EQ(model().lifecycleErrorMessage(), std::nullopt);
}

// Only an action of the user may ask the user again for what a status query was declined (an
// administrator's authentication): the load, its restore and the refreshes ask on their own.
TEST_F(ProjectsViewModelTest, OnlyTheUsersActionsAskForTheRuntimesStatusOnTheirBehalf)
{
    using runtime::StatusInquiry;
    const Project shop
        = project(QStringLiteral("Shop"), ProjectState::stopped(), ProjectDesiredState::Running);
    m_storage->stored = {shop};
    const DevelopmentRuntimeStatus declined
        = DevelopmentRuntimeStatus::notRunning(QStringLiteral("declined"));
    m_runtime->statusResult = declined;

    // Shop is stored as stopped but wanting to run, so the load has something to restore while the
    // status is declined.
    runSync(model().loadProjects());
    runSync(model().refreshRuntimeAndProjectStates());
    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(m_runtime->statusInquiries, QList<StatusInquiry>(4, StatusInquiry::Automatic))
        << "the load's refresh and restore, then two refreshes";

    // Cleared so the next check counts only the inquiries from retryRuntime and startProject, one
    // each.
    m_runtime->statusInquiries.clear();
    runSync(model().retryRuntime());
    runSync(model().startProject(shop.id));
    EXPECT_EQ(m_runtime->statusInquiries, QList<StatusInquiry>(2, StatusInquiry::UserAction));
    // Asking as a user action still gets the declined status here, so Shop is not started.
    EXPECT_EQ(model().runtimeStatus(), declined);
    EXPECT_EQ(current(shop.id).state, ProjectState::stopped());
}

// One row of the reported-state test: the state the runtime answers with and whether runtimeHost
// should survive the refresh.
struct ReportedStateCase
{
    std::string name;
    ProjectState reported;
    bool keepsHost;
};

class RefreshReportedState
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<ReportedStateCase>
{};

TEST_P(RefreshReportedState, TakesTheRuntimesStateAndKeepsTheHostOnlyWhileRunning)
{
    Project shop
        = project(QStringLiteral("Shop"), ProjectState::running(), ProjectDesiredState::Running);
    shop.runtimeHost = QStringLiteral("10.77.0.2");
    // Running is set before seed and replaced by the case's state only afterwards, so only the
    // refresh under test sees the reported state.
    m_runtime->stateResult = ProjectState::running();
    seed({shop});
    m_runtime->stateResult = GetParam().reported;

    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(current(shop.id).state, GetParam().reported);
    EXPECT_EQ(current(shop.id).runtimeHost.has_value(), GetParam().keepsHost);
    // The refresh changes state and host but never the desired state.
    EXPECT_EQ(current(shop.id).desiredState, ProjectDesiredState::Running);
}

// Running keeps the host; Stopped and Failed drop it. CaseName() supplies the instance names.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    RefreshReportedState,
    ::testing::Values(ReportedStateCase{"Running", ProjectState::running(), true},
                      ReportedStateCase{"Stopped", ProjectState::stopped(), false},
                      ReportedStateCase{
                          "Failed", ProjectState::failed(QStringLiteral("x")), false}),
    CaseName());

// A running project whose domain is not mapped: whether an address is available, what the mapping
// reports, and the state expected.
struct UnmappedRunningCase
{
    std::string name;
    bool hasAddress;
    QString mappingFailure;
    // The state shown after the refresh; the address error's failure when absent.
    std::optional<ProjectState> shown;
};

class RefreshOfAnUnmappedRunningProject
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<UnmappedRunningCase>
{};

TEST_P(RefreshOfAnUnmappedRunningProject, FinishesTheMappingOrShowsItFailed)
{
    const UnmappedRunningCase &c = GetParam();
    // Its containers run, but nothing maps its domain: started by an earlier session, say.
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_runtime->stateResult = ProjectState::running();
    // Sets up the unmapped domain with the case's address availability and mapping failure.
    breakMapping(c.hasAddress, c.mappingFailure);

    runSync(model().refreshRuntimeAndProjectStates());
    // With shown absent, the expected state is failed with ProjectAddressUnavailableError's
    // description, as in the NoAddress row.
    const ProjectState expected = c.shown.value_or(ProjectState::failed(
        app::ProjectsViewModel::ProjectAddressUnavailableError().description()));
    EXPECT_EQ(current(shop.id).state, expected);
    const bool running = expected.kind() == ProjectState::Case::Running;
    EXPECT_EQ(current(shop.id).runtimeHost,
              running ? std::optional(QStringLiteral("10.77.0.2")) : std::nullopt);
    // The mapping is tried exactly once when an address exists, even if it is refused, and never
    // without one.
    EXPECT_EQ(m_mapping->calls.size(), c.hasAddress ? 1 : 0);
    // Whatever the outcome, the stored list equals the model's, so the new state was saved.
    EXPECT_EQ(m_storage->stored, model().projects());
    // The failure shows in the project's state, not as a lifecycle message.
    EXPECT_EQ(model().lifecycleErrorMessage(), std::nullopt);
}

// MappingRefused shows the mapping's own message as the failure; NoAddress falls back to the
// unavailable-address description.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    RefreshOfAnUnmappedRunningProject,
    ::testing::Values(UnmappedRunningCase{"Mapped", true, {}, ProjectState::running()},
                      UnmappedRunningCase{"NoAddress", false, {}, std::nullopt},
                      UnmappedRunningCase{"MappingRefused",
                                          true,
                                          QStringLiteral("Not authorized."),
                                          ProjectState::failed(QStringLiteral("Not authorized."))}),
    CaseName());

TEST_F(ProjectsViewModelTest, AFailedStateQueryMarksTheProjectFailedOnceAndAsksNoUsage)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_runtime->failOn(QStringLiteral("state"),
                      std::make_exception_ptr(core::Error(QStringLiteral("T"))));

    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(current(shop.id).state, ProjectState::failed(QStringLiteral("T")));
    // A failed state query skips the resource usage query for that project.
    EXPECT_FALSE(m_runtime->calls.contains(QStringLiteral("resourceUsage Shop")));
    EXPECT_EQ(m_storage->saves.size(), 1);

    // The same failure again leaves the record equal, so no second save happens; saves follow only
    // real changes.
    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(m_storage->saves.size(), 1) << "the same failure changes nothing";
    EXPECT_EQ(model().lifecycleErrorMessage(), std::nullopt);
}

TEST_F(ProjectsViewModelTest, UsageChangesAloneAreNotSavedAndOneSaveEndsARefresh)
{
    Project first
        = project(QStringLiteral("First"), ProjectState::running(), ProjectDesiredState::Running);
    first.runtimeHost = QStringLiteral("10.77.0.2");
    const Project second = project(QStringLiteral("Second"));
    const Project third = project(QStringLiteral("Third"));
    seed({first, second, third});
    m_runtime->stateResult = ProjectState::running();
    // Holding state queries lets the test remove Third while the refresh is partway through the
    // projects.
    m_runtime->hold(QStringLiteral("state"));
    auto refresh = model().refreshRuntimeAndProjectStates();
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("state First")); }));
    // Third is removed while First's answer is awaited: its answers find no record to change.
    runSync(model().removeProject(third.id));
    m_runtime->release(QStringLiteral("state"));
    runSync(std::move(refresh));

    // First already matched the runtime's answer, so its record is unchanged; Second takes the
    // running state.
    EXPECT_EQ(current(first.id), first);
    EXPECT_EQ(current(second.id).state, ProjectState::running());
    EXPECT_EQ(m_journal.count(QStringLiteral("save")), 2) << "the removal's and one at the end";
    // The removed project gets no usage entry.
    EXPECT_FALSE(model().projectResourceUsage().contains(third.id));

    // Second pass: only usage changes now, so saves must stay empty.
    m_storage->saves.clear();
    m_runtime->resourceUsageResult = ProjectRuntimeResourceUsage{2, 512, 2048};
    runSync(model().refreshRuntimeAndProjectStates());
    // Usage is read back through projectResourceUsage, keyed by project id.
    EXPECT_EQ(model().projectResourceUsage().value(second.id), m_runtime->resourceUsageResult);
    EXPECT_FALSE(model().projectResourceUsage().contains(third.id));
    EXPECT_TRUE(m_storage->saves.isEmpty()) << "usage is never saved";
}

TEST_F(ProjectsViewModelTest, AProjectStartedDuringTheQueryKeepsWhatTheStartWrote)
{
    const Project shop = project(QStringLiteral("Shop"));
    const Project blog = project(QStringLiteral("Blog"));
    seed({shop, blog});
    m_runtime->hold(QStringLiteral("state"));
    auto refresh = model().refreshRuntimeAndProjectStates();
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("state Shop")); }));

    // The start runs while the refresh waits for Shop's state; it marks Shop busy and starting.
    m_runtime->stateResult = ProjectState::failed(QStringLiteral("stale answer"));
    m_runtime->hold(QStringLiteral("start"));
    auto start = model().startProject(shop.id);
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("start Shop")); }));
    // Releasing state lets Shop's held answer and Blog's query come back with the stale failure.
    m_runtime->release(QStringLiteral("state"));
    ASSERT_TRUE(waitUntil([this] { return !model().isRefreshing(); }));
    EXPECT_EQ(current(shop.id).state, ProjectState::starting()) << "the stale answer is dropped";
    EXPECT_EQ(current(blog.id).state, ProjectState::failed(QStringLiteral("stale answer")))
        << "other projects are refreshed meanwhile";
    // Shop is not queried again after its answer is dropped.
    EXPECT_EQ(m_runtime->calls.count(QStringLiteral("state Shop")), 1);

    // Releasing start lets it finish; Shop ends with the start's result, running, not the stale
    // failed answer.
    m_runtime->release(QStringLiteral("start"));
    runSync(std::move(refresh));
    runSync(std::move(start));
    EXPECT_EQ(current(shop.id).state, ProjectState::running());
}

} // namespace

} // namespace tavolen::testing
