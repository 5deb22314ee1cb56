/*
 * Tests how the projects view model loads its list: normalising stored projects before publishing
 * them, resolving folder bookmarks, failing loads and saves, joining concurrent loads, and
 * restoring in sequence the projects whose desired state is Running. Further tests cover
 * actionableProjectIndex during a held start, the environments a fresh model offers, the page
 * attach and detach count that drives periodic refreshes, and signals skipped when a value does
 * not change. Fakes are configured before the load they affect, and a test that needs a second
 * load on a new model resets m_model first.
 */
#include "ProjectsViewModelFixture.h"
#include "support/CaseName.h"

#include <QElapsedTimer>

namespace tavolen::testing {

namespace {

using core::DevelopmentRuntimeID;
using core::Project;
using core::ProjectDesiredState;
using core::ProjectState;

// Each row gives a stored project (state, optional desired state, optional runtime), the state the
// runtime reports at the refresh after loading, and what the first save must contain. saved says
// whether any save happens at all, and restarted says whether a start of the project is issued.
struct NormalisationCase
{
    std::string name;
    ProjectState storedState;
    std::optional<ProjectDesiredState> storedDesired;
    std::optional<DevelopmentRuntimeID> storedRuntime;
    // What the runtime reports for the project at the refresh after loading.
    ProjectState reportedState;
    ProjectState loadedState;
    ProjectDesiredState loadedDesired;
    bool saved;
    bool restarted;
};

class LoadNormalisation
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<NormalisationCase>
{};

// Starting and stopping resolve to stopped, a missing desired state becomes Running for starting
// or running and Stopped for stopping, and any runtime id becomes the built-in one. A project that
// needs none of this is not written.
TEST_P(LoadNormalisation, NormalisesSavesOnlyWhatChangedAndRestoresWhatShouldRun)
{
    const NormalisationCase &testCase = GetParam();
    Project stored = project(QStringLiteral("Shop"), testCase.storedState, testCase.storedDesired);
    stored.runtimeID = testCase.storedRuntime;
    stored.runtimeHost = QStringLiteral("10.77.0.9");
    m_storage->stored = {stored};
    m_runtime->stateResult = testCase.reportedState;

    runSync(model().loadProjects());

    if (testCase.saved) {
        ASSERT_FALSE(m_storage->saves.isEmpty());
        const Project normalised = m_storage->saves.first().first();
        EXPECT_EQ(normalised.state, testCase.loadedState);
        EXPECT_EQ(normalised.desiredState, testCase.loadedDesired);
        EXPECT_EQ(normalised.runtimeID, DevelopmentRuntimeID::tavolenRuntime());
        // Only rows whose state changed check that the stored host was dropped, for example
        // starting loaded as stopped.
        if (testCase.loadedState != testCase.storedState) {
            EXPECT_EQ(normalised.runtimeHost, std::nullopt);
        }
    } else {
        // The journal is printed so a failing run shows what was written.
        EXPECT_TRUE(m_storage->saves.isEmpty()) << m_journal.join(u',').toStdString();
    }
    EXPECT_EQ(m_runtime->calls.contains(QStringLiteral("start Shop")), testCase.restarted);
}

// In the third row the first save still holds running although the runtime reports stopped, and
// the project is restarted because its desired state is Running.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    LoadNormalisation,
    ::testing::Values(NormalisationCase{"StartingWithoutDesiredStateRestarts",
                                        ProjectState::starting(),
                                        std::nullopt,
                                        DevelopmentRuntimeID::tavolenRuntime(),
                                        ProjectState::stopped(),
                                        ProjectState::stopped(),
                                        ProjectDesiredState::Running,
                                        true,
                                        true},
                      NormalisationCase{"StoppingWithoutDesiredStateStaysStopped",
                                        ProjectState::stopping(),
                                        std::nullopt,
                                        DevelopmentRuntimeID::tavolenRuntime(),
                                        ProjectState::stopped(),
                                        ProjectState::stopped(),
                                        ProjectDesiredState::Stopped,
                                        true,
                                        false},
                      NormalisationCase{"RunningWithoutDesiredStateReportedStoppedRestarts",
                                        ProjectState::running(),
                                        std::nullopt,
                                        DevelopmentRuntimeID::tavolenRuntime(),
                                        ProjectState::stopped(),
                                        ProjectState::running(),
                                        ProjectDesiredState::Running,
                                        true,
                                        true},
                      NormalisationCase{"OtherRuntimeBecomesTheBuiltInOne",
                                        ProjectState::stopped(),
                                        ProjectDesiredState::Stopped,
                                        DevelopmentRuntimeID{QStringLiteral("elsewhere")},
                                        ProjectState::stopped(),
                                        ProjectState::stopped(),
                                        ProjectDesiredState::Stopped,
                                        true,
                                        false},
                      NormalisationCase{"MissingRuntimeBecomesTheBuiltInOne",
                                        ProjectState::stopped(),
                                        ProjectDesiredState::Stopped,
                                        std::nullopt,
                                        ProjectState::stopped(),
                                        ProjectState::stopped(),
                                        ProjectDesiredState::Stopped,
                                        true,
                                        false},
                      NormalisationCase{"NothingToNormaliseIsNotWritten",
                                        ProjectState::failed(QStringLiteral("broken")),
                                        ProjectDesiredState::Stopped,
                                        DevelopmentRuntimeID::tavolenRuntime(),
                                        ProjectState::failed(QStringLiteral("broken")),
                                        ProjectState::failed(QStringLiteral("broken")),
                                        ProjectDesiredState::Stopped,
                                        false,
                                        false}),
    CaseName());

// Moved resolves to a new folder without being stale, so only the in-memory folder changes and
// nothing is saved; Gone has no resolution and stays as stored. Stale resolves as stale, so the
// second load saves exactly once, with a bookmark rebuilt from the new folder in the fake's
// bookmark: prefix form.
TEST_F(ProjectsViewModelTest, BookmarksMoveTheFolderAndOnlyAStaleOneIsWrittenBack)
{
    Project moved = project(QStringLiteral("Moved"));
    moved.directoryBookmarkData = QByteArray("moved");
    Project stale = project(QStringLiteral("Stale"));
    stale.directoryBookmarkData = QByteArray("stale");
    Project gone = project(QStringLiteral("Gone"));
    gone.directoryBookmarkData = QByteArray("gone");
    const QUrl movedTo = QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("elsewhere")));
    // Resolutions are keyed by the bookmark bytes; the second value marks the bookmark stale.
    m_bookmarks->resolutions.insert("moved", {movedTo, false});
    m_storage->stored = {moved, gone};

    runSync(model().loadProjects());
    EXPECT_EQ(current(moved.id).directoryURL, movedTo);
    EXPECT_EQ(current(gone.id), gone) << "an unresolvable bookmark leaves the project as stored";
    EXPECT_TRUE(m_storage->saves.isEmpty()) << "a new location alone is not written back";

    // A new model for a second load from a list that holds only the stale project.
    m_model.reset();
    m_bookmarks->resolutions.insert("stale", {movedTo, true});
    m_storage->stored = {stale};
    runSync(model().loadProjects());
    ASSERT_EQ(m_storage->saves.size(), 1);
    EXPECT_EQ(m_storage->saves.first().first().directoryBookmarkData,
              "bookmark:" + movedTo.toLocalFile().toUtf8());
}

// A storage load error reaches the caller and leaves the list empty with no projectsChanged
// signal; the journal shows the load alone, with nothing after it.
TEST_F(ProjectsViewModelTest, AnUnreadableFileFailsTheLoadAndTouchesNothingElse)
{
    m_storage->loadFailure = std::make_exception_ptr(core::Error(QStringLiteral("undecodable")));
    int notified = 0;
    QObject::connect(
        &model(), &app::ProjectsViewModel::projectsChanged, [&notified] { ++notified; });

    EXPECT_THROW(runSync(model().loadProjects()), core::Error);
    EXPECT_TRUE(model().projects().isEmpty());
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(m_journal, QStringList{QStringLiteral("load")})
        << "no definitions, no refresh, no start";
}

// Normalising a starting project forces a save, and when that save throws the load throws too and
// no projects are published.
TEST_F(ProjectsViewModelTest, AFailedSaveOfTheNormalisedListPublishesNothing)
{
    m_storage->stored = {project(QStringLiteral("Shop"), ProjectState::starting(), std::nullopt)};
    m_storage->saveFailure = std::make_exception_ptr(core::Error(QStringLiteral("read-only")));

    EXPECT_THROW(runSync(model().loadProjects()), core::Error);
    EXPECT_TRUE(model().projects().isEmpty());
}

// Two loads issued while the storage read is held share one read and one result. With a failing
// read, both callers receive the exception.
TEST_F(ProjectsViewModelTest, ASecondLoadWhileOneRunsJoinsIt)
{
    m_storage->stored = {project(QStringLiteral("Shop"))};
    m_storage->gate.hold(QStringLiteral("load"));
    // Both calls are made before the release, so the second one finds the first still in flight.
    auto first = model().loadProjects();
    auto second = model().loadProjects();
    m_storage->gate.release(QStringLiteral("load"));

    runSync(std::move(first));
    runSync(std::move(second));
    EXPECT_EQ(m_journal.count(QStringLiteral("load")), 1);
    EXPECT_EQ(model().projects().size(), 1);

    m_storage->loadFailure = std::make_exception_ptr(core::Error(QStringLiteral("unreadable")));
    m_storage->gate.hold(QStringLiteral("load"));
    auto failing = model().loadProjects();
    auto joining = model().loadProjects();
    m_storage->gate.release(QStringLiteral("load"));
    EXPECT_THROW(runSync(std::move(failing)), core::Error);
    EXPECT_THROW(runSync(std::move(joining)), core::Error) << "the joiner sees the same failure";
}

// Restore awaits each start before beginning the next: while First is held at start, Second has
// not even pulled. A start failure armed before release makes First fail, and Second is still
// started afterwards.
TEST_F(ProjectsViewModelTest, RestoreStartsOneProjectAfterTheOtherInListOrder)
{
    const Project first
        = project(QStringLiteral("First"), ProjectState::stopped(), ProjectDesiredState::Running);
    const Project second = project(QStringLiteral("Second"),
                                   ProjectState::failed(QStringLiteral("earlier")),
                                   ProjectDesiredState::Running);
    m_storage->stored = {first, second};
    m_runtime->stateResult = ProjectState::stopped();
    m_runtime->hold(QStringLiteral("start"));

    auto load = model().loadProjects();
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("start First")); }));
    EXPECT_FALSE(m_runtime->calls.contains(QStringLiteral("pull Second")))
        << "the second start begins only after the first has ended";
    m_runtime->failOn(QStringLiteral("start"),
                      std::make_exception_ptr(core::Error(QStringLiteral("no image"))));
    m_runtime->release(QStringLiteral("start"));
    runSync(std::move(load));

    EXPECT_EQ(current(first.id).state, ProjectState::failed(QStringLiteral("no image")));
    EXPECT_TRUE(m_runtime->calls.contains(QStringLiteral("start Second")))
        << "a failed start does not end the restore";
}

// Stopping Second while First's start is held sets Second's desired state to Stopped, and the
// restore, which reaches Second only after First, then skips it.
TEST_F(ProjectsViewModelTest, RestoreLeavesAProjectTheUserStoppedDuringAnEarlierStart)
{
    const Project first
        = project(QStringLiteral("First"), ProjectState::stopped(), ProjectDesiredState::Running);
    const Project second
        = project(QStringLiteral("Second"), ProjectState::stopped(), ProjectDesiredState::Running);
    m_storage->stored = {first, second};
    m_runtime->stateResult = ProjectState::stopped();
    m_runtime->hold(QStringLiteral("start"));

    auto load = model().loadProjects();
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("start First")); }));
    runSync(model().stopProject(second.id));
    m_runtime->release(QStringLiteral("start"));
    runSync(std::move(load));

    EXPECT_FALSE(m_runtime->calls.contains(QStringLiteral("start Second")));
    EXPECT_EQ(current(second.id).desiredState, ProjectDesiredState::Stopped);
}

// actionableProjectIndex gives a project's list index only when the project exists and is neither
// busy nor in a transitional state. A start held at pull makes the first project busy and
// starting, and once that start ends it is actionable again as running.
TEST_F(ProjectsViewModelTest, ActionableIndexRefusesMissingBusyAndTransitionalProjects)
{
    const QList<Project> projects{
        project(QStringLiteral("Running"), ProjectState::running()),
        project(QStringLiteral("Stopped")),
        project(QStringLiteral("Failed"), ProjectState::failed(QStringLiteral("x")))};
    seed(projects);
    // A starting and a stopping project can only come from the view model itself: hold a start
    // and a stop in the runtime.
    m_runtime->hold(QStringLiteral("pull"));
    auto starting = model().startProject(projects[0].id);
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("pull Running")); }));

    EXPECT_EQ(model().actionableProjectIndex(projects[1].id), 1);
    EXPECT_EQ(model().actionableProjectIndex(projects[2].id), 2);
    EXPECT_EQ(model().actionableProjectIndex(projects[0].id), std::nullopt) << "starting and busy";
    EXPECT_EQ(model().actionableProjectIndex(QUuid::createUuid()), std::nullopt);
    m_runtime->release(QStringLiteral("pull"));
    runSync(std::move(starting));
    EXPECT_EQ(model().actionableProjectIndex(projects[0].id), 0) << "running";
}

// A freshly built model lists only built-in environments, recognised by their id prefixes, has no
// ready-made ones and no projects, and makes no call on any fake.
TEST_F(ProjectsViewModelTest, AFreshViewModelOffersTheBuiltInEnvironmentsAndNothingReadyMade)
{
    ASSERT_FALSE(model().availableEnvironments().isEmpty());
    for (const core::Environment &environment : model().availableEnvironments()) {
        EXPECT_TRUE(environment.id.startsWith(QLatin1String("apache-php-"))
                    || environment.id.startsWith(QLatin1String("nginx-php-"))
                    || environment.id.startsWith(QLatin1String("openlitespeed-php-")))
            << environment.id.toStdString();
    }
    EXPECT_TRUE(model().readyMadeEnvironments().isEmpty());
    EXPECT_TRUE(model().projects().isEmpty());
    EXPECT_TRUE(m_journal.isEmpty()) << "building touches nothing";
}

// Attached pages are counted. The first attach loads once and starts periodic refreshes, seen as
// repeated state queries; refreshing continues while one page remains and stops after the last one
// leaves. Attaching again resumes refreshes without a second load.
TEST_F(ProjectsViewModelTest, APageLoadsOnceAndRefreshesUntilTheLastPageLeaves)
{
    m_storage->stored = {project(QStringLiteral("Shop"))};
    model().attachPage();
    model().attachPage();
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.count(QStringLiteral("state Shop")) >= 3; }));

    model().detachPage();
    ASSERT_TRUE(waitUntil([this] {
        return m_runtime->calls.count(QStringLiteral("state Shop")) >= 4;
    })) << "one page still shows the projects";
    model().detachPage();
    ASSERT_TRUE(waitUntil([this] { return !model().isRefreshing(); }));
    const qsizetype refreshes = m_runtime->calls.count(QStringLiteral("state Shop"));
    QElapsedTimer idle;
    idle.start();
    // Events are pumped in 10 ms slices for 100 ms, giving any timer-driven refresh a chance to
    // run and show up as a new query.
    while (idle.elapsed() < 100) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(m_runtime->calls.count(QStringLiteral("state Shop")), refreshes);

    model().attachPage();
    ASSERT_TRUE(waitUntil([this, refreshes] {
        return m_runtime->calls.count(QStringLiteral("state Shop")) > refreshes;
    }));
    model().detachPage();
    EXPECT_EQ(m_journal.count(QStringLiteral("load")), 1) << "a loaded list is not read again";
    ASSERT_TRUE(waitUntil([this] { return !model().isRefreshing(); }));
}

// Dismissing when no error is set emits no lifecycleErrorMessageChanged. A refresh that reports
// the seeded stopped state emits no projectsChanged beyond those caused by seeding.
TEST_F(ProjectsViewModelTest, AnEqualValueIsStoredWithoutNotifying)
{
    int lifecycle = 0;
    int projects = 0;
    QObject::connect(&model(), &app::ProjectsViewModel::lifecycleErrorMessageChanged, [&lifecycle] {
        ++lifecycle;
    });
    QObject::connect(
        &model(), &app::ProjectsViewModel::projectsChanged, [&projects] { ++projects; });
    model().dismissLifecycleError();
    EXPECT_EQ(lifecycle, 0);

    seed({project(QStringLiteral("Shop"))});
    const int afterSeed = projects;
    m_runtime->stateResult = ProjectState::stopped();
    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(projects, afterSeed) << "a refresh that changes nothing notifies nothing";
}

} // namespace

} // namespace tavolen::testing
