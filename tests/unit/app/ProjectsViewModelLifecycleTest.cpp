/*
 * Exercises the projects view model's start and stop paths against the fixture's fakes for
 * runtime, storage, hosts mapping and certificate trust. Each test seeds projects, runs
 * startProject or stopProject to completion with runSync, then checks the ordered journal of fake
 * calls, the saved and current project, and the messages the model exposes. Parameterised suites
 * cover an unready runtime, a failing step, a refusal text from the service and a start whose
 * hosts line cannot be written. Holding a fake step and polling with waitUntil lets a test act
 * while a start is in flight, and each held step is released before the pending start is run to
 * its end.
 */
#include "app/RuntimeStorageViewModel.h"

#include "ProjectsViewModelFixture.h"
#include "support/CaseName.h"

namespace tavolen::testing {

namespace {

using core::DevelopmentRuntimeStatus;
using core::Project;
using core::ProjectDesiredState;
using core::ProjectRuntimeResourceUsage;
using core::ProjectState;

// Usage figures returned by the fake runtime; the two values differ in every field, so a test can
// tell whether the model kept the older figures or took the newer ones.
const ProjectRuntimeResourceUsage runningUsage{3, 768, 4096};
const ProjectRuntimeResourceUsage earlierUsage{1, 256, 1024};

// The journal pins the full start order: a status check, a save of the starting state before any
// runtime work, then pull, start, host lookup, hosts line, usage, trust and a final save. The last
// save must equal the project the model now holds. The access fake must end with as many starts as
// stops.
TEST_F(ProjectsViewModelTest, AStartRunsItsStepsInOrderAndRecordsTheRunningProject)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_runtime->resourceUsageResult = runningUsage;

    runSync(model().startProject(shop.id));

    const QStringList expected{
        QStringLiteral("status"),
        QStringLiteral("save"),
        QStringLiteral("pull Shop"),
        QStringLiteral("start Shop"),
        QStringLiteral("host Shop"),
        QStringLiteral("add shop.test 10.77.0.2 ") + lower(shop.id),
        QStringLiteral("resourceUsage Shop"),
        QStringLiteral("trust"),
        QStringLiteral("save"),
    };
    EXPECT_EQ(m_journal, expected);
    // saves holds one list per save, so first().first() is the project as written before the
    // runtime was touched.
    EXPECT_EQ(m_storage->saves.first().first().state, ProjectState::starting());
    EXPECT_EQ(m_storage->saves.first().first().desiredState, ProjectDesiredState::Running);
    const Project started = current(shop.id);
    EXPECT_EQ(m_storage->saves.last().first(), started);
    EXPECT_EQ(started.state, ProjectState::running());
    EXPECT_EQ(started.desiredState, ProjectDesiredState::Running);
    EXPECT_EQ(started.runtimeHost, QStringLiteral("10.77.0.2"));
    EXPECT_EQ(started.lastStartedAt, m_clock);
    EXPECT_EQ(started.certificateTrustedAt, m_clock);
    EXPECT_EQ(model().projectResourceUsage().value(shop.id), runningUsage);
    EXPECT_EQ(model().certificateTrustMessage(), qtTrId("project.certificate.success.message"));
    EXPECT_EQ(model().lifecycleErrorMessage(), std::nullopt);
    EXPECT_TRUE(model().localLifecycleProjectIDs().isEmpty());
    EXPECT_EQ(m_access->starts, m_access->stops);
}

// A second start trusts the certificate again, giving two trust calls, and stamps the new clock
// value. Because the first success message was dismissed and no new one appears, only the first
// trust is announced.
TEST_F(ProjectsViewModelTest, ALaterStartTrustsAgainSilentlyAndMovesTheTrustDateOn)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    runSync(model().startProject(shop.id));
    model().dismissCertificateTrustMessage();

    // Moving the clock by 60 seconds makes the second trust date distinguishable from the first.
    m_clock = m_clock.addSecs(60);
    runSync(model().startProject(shop.id));
    EXPECT_EQ(m_trust->trustCount, 2);
    EXPECT_EQ(current(shop.id).certificateTrustedAt, m_clock);
    EXPECT_EQ(model().certificateTrustMessage(), std::nullopt);
}

// Trust comes after the containers are up, so its failure does not undo the start: the project
// stays running, no trust date is recorded, and the error text goes to the lifecycle message
// rather than the trust message.
TEST_F(ProjectsViewModelTest, ATrustFailureLeavesTheProjectRunningAndShowsItsText)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_trust->failure = std::make_exception_ptr(
        app::ProjectCertificateTrustError::commandFailed(QStringLiteral("certutil failed")));

    runSync(model().startProject(shop.id));
    EXPECT_EQ(current(shop.id).state, ProjectState::running());
    EXPECT_EQ(current(shop.id).certificateTrustedAt, std::nullopt);
    EXPECT_EQ(model().lifecycleErrorMessage(), QStringLiteral("certutil failed"));
    EXPECT_EQ(model().certificateTrustMessage(), std::nullopt);
}

// One runtime status that blocks a start, paired with the lifecycle message the model must show
// for it; name labels the generated case.
struct UnreadyCase
{
    std::string name;
    DevelopmentRuntimeStatus status;
    QString message;
};

class StartWithUnreadyRuntime
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<UnreadyCase>
{};

// An unready status ends the start right after the status query. The journal then holds only that
// query, so not even the starting state is saved, and the project still equals what was seeded.
TEST_P(StartWithUnreadyRuntime, ShowsWhyAndChangesNothing)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_runtime->statusResult = GetParam().status;

    runSync(model().startProject(shop.id));
    EXPECT_EQ(model().lifecycleErrorMessage(), GetParam().message);
    EXPECT_EQ(model().runtimeStatus(), GetParam().status);
    EXPECT_EQ(current(shop.id), shop);
    EXPECT_EQ(m_journal, QStringList{QStringLiteral("status")}) << "nothing saved";
}

// The not-installed case expects a translated message, while the not-running case expects the
// status's own text.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    StartWithUnreadyRuntime,
    ::testing::Values(UnreadyCase{"NotInstalled",
                                  DevelopmentRuntimeStatus::notInstalled(),
                                  qtTrId("runtime.tavolen.error.notInstalled")},
                      UnreadyCase{"NotRunning",
                                  DevelopmentRuntimeStatus::notRunning(
                                      QStringLiteral("Tavolen Runtime Service is not answering.")),
                                  QStringLiteral("Tavolen Runtime Service is not answering.")}),
    CaseName());

// Names which step of the start fails; the test turns the word into a failure on the matching
// fake.
struct FailedStepCase
{
    std::string name;
    // "pull", "start", "add" (the hosts file) or "save" (the save after the start)
    QString step;
};

class StartWithFailingStep
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<FailedStepCase>
{};

// Whichever step fails, the project ends failed with the error's text while its desired state
// stays Running, and it is no longer listed as a local lifecycle operation.
TEST_P(StartWithFailingStep, MarksTheProjectFailedWithTheErrorsText)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    const auto failure = std::make_exception_ptr(core::Error(QStringLiteral("it broke")));
    const QString step = GetParam().step;
    if (step == QLatin1String("add")) {
        m_mapping->addFailure = failure;
    } else if (step == QLatin1String("save")) {
        // The save case cannot set saveFailure up front, because the first save, of the starting
        // state, must succeed. Holding trust parks the start between the two saves so the failure
        // can be armed there.
        m_trust->gate.hold(QStringLiteral("trust"));
    } else {
        m_runtime->failOn(step, failure);
    }

    // Left unawaited so that, in the save case, the test can arm the failure while the start waits
    // at the held trust step.
    auto start = model().startProject(shop.id);
    if (step == QLatin1String("save")) {
        // The first save (starting) passed; the one after the start fails.
        ASSERT_TRUE(waitUntil([this] { return m_journal.contains(QStringLiteral("trust")); }));
        m_storage->saveFailure = failure;
        m_trust->gate.release(QStringLiteral("trust"));
    }
    runSync(std::move(start));

    EXPECT_EQ(current(shop.id).state, ProjectState::failed(QStringLiteral("it broke")));
    EXPECT_EQ(current(shop.id).desiredState, ProjectDesiredState::Running);
    EXPECT_EQ(model().lifecycleErrorMessage(), QStringLiteral("it broke"));
    EXPECT_TRUE(model().localLifecycleProjectIDs().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(ProjectsViewModel,
                         StartWithFailingStep,
                         ::testing::Values(FailedStepCase{"Pull", QStringLiteral("pull")},
                                           FailedStepCase{"Start", QStringLiteral("start")},
                                           FailedStepCase{"HostsFile", QStringLiteral("add")},
                                           FailedStepCase{"SaveAfterwards",
                                                          QStringLiteral("save")}),
                         CaseName());

// A refusal text raised by the runtime's start, the state the project must end in, and the
// expected lifecycle message, nullopt when none is shown.
struct LifecycleRefusalCase
{
    std::string name;
    QString text;
    ProjectState expected;
    std::optional<QString> message;
};

class StartRefusedByTheService
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<LifecycleRefusalCase>
{};

// Only the exact refusal sentence is read as another operation already under way: the project
// stays starting, no message is shown and starting is saved. A different letter case or extra
// words count as an ordinary failure. Either way the model is no longer busy afterwards, so the
// next refresh takes the runtime's running report.
TEST_P(StartRefusedByTheService, OnlyTheExactTextKeepsTheProjectStarting)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_runtime->failOn(QStringLiteral("start"),
                      std::make_exception_ptr(core::Error(GetParam().text)));

    runSync(model().startProject(shop.id));
    EXPECT_EQ(current(shop.id).state, GetParam().expected);
    EXPECT_EQ(model().lifecycleErrorMessage(), GetParam().message);
    // The stored list must hold the same state as the live one.
    EXPECT_EQ(m_storage->stored.first().state, GetParam().expected) << "saved";

    // No longer busy: the next refresh shows what the runtime reports.
    m_runtime->stateResult = ProjectState::running();
    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(current(shop.id).state, ProjectState::running());
}

INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    StartRefusedByTheService,
    ::testing::Values(
        LifecycleRefusalCase{
            "ExactText",
            QStringLiteral("Another operation is already running for this project."),
            ProjectState::starting(),
            std::nullopt},
        LifecycleRefusalCase{
            "OtherCase",
            QStringLiteral("another operation is already running for this project."),
            ProjectState::failed(
                QStringLiteral("another operation is already running for this project.")),
            QStringLiteral("another operation is already running for this project.")},
        LifecycleRefusalCase{
            "ExtraWords",
            QStringLiteral("Another operation is already running for this project. Wait."),
            ProjectState::failed(
                QStringLiteral("Another operation is already running for this project. Wait.")),
            QStringLiteral("Another operation is already running for this project. Wait.")}),
    CaseName());

// hasAddress decides whether the fake host lookup yields an address, and mappingFailure is the
// hosts-line error text.
struct UnmappedStartCase
{
    std::string name;
    bool hasAddress;
    // The failure's text; the address error's when empty.
    QString mappingFailure;
};

class UnmappedStart
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<UnmappedStartCase>
{};

// A start that cannot give the project its hosts line is rolled back with a runtime stop. The
// failed state then survives a refresh that reports running, without calling the mapping fake
// again, but gives way to a refresh that reports stopped while the lifecycle message stays.
TEST_P(UnmappedStart, IsUndoneAndNoRefreshShowsItRunning)
{
    const UnmappedStartCase &c = GetParam();
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    breakMapping(c.hasAddress, c.mappingFailure);

    runSync(model().startProject(shop.id));
    const QString text
        = c.mappingFailure.isEmpty()
              ? app::ProjectsViewModel::ProjectAddressUnavailableError().description()
              : c.mappingFailure;
    EXPECT_EQ(current(shop.id).state, ProjectState::failed(text));
    EXPECT_EQ(model().lifecycleErrorMessage(), text);
    const qsizetype host = m_journal.indexOf(QStringLiteral("host Shop"));
    ASSERT_GE(host, 0);
    // With no address the stop directly follows the host lookup (host + 1); with an address, the
    // failed add sits between them (host + 2).
    EXPECT_EQ(m_journal.indexOf(QStringLiteral("stop Shop")), host + (c.hasAddress ? 2 : 1))
        << "what the start began is stopped";

    // Even when the containers kept running, the row never turns running without its line.
    m_runtime->stateResult = ProjectState::running();
    // Cleared so that the emptiness check below counts only mapping calls made by the refresh.
    m_mapping->calls.clear();
    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(current(shop.id).state, ProjectState::failed(text));
    EXPECT_TRUE(m_mapping->calls.isEmpty()) << "no new administrator prompt at each refresh";

    m_runtime->stateResult = ProjectState::stopped();
    runSync(model().refreshRuntimeAndProjectStates());
    EXPECT_EQ(current(shop.id).state, ProjectState::stopped());
    EXPECT_EQ(model().lifecycleErrorMessage(), text) << "the failure stays until dismissed";
}

INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    UnmappedStart,
    ::testing::Values(UnmappedStartCase{"NoAddress", false, {}},
                      UnmappedStartCase{"MappingRefused", true, QStringLiteral("Not authorized.")}),
    CaseName());

// A runtime other than the built-in one, with no host result, still brings the project to running,
// with no host and no mapping call. The trust date of the previous day together with the foreign
// runtime means the trust fake is never called.
TEST_F(ProjectsViewModelTest, AnotherRuntimeWithoutAnAddressRunsWithoutAHostsLine)
{
    m_runtime->runtimeID = core::DevelopmentRuntimeID{QStringLiteral("elsewhere")};
    m_runtime->hostResult.reset();
    Project shop = project(QStringLiteral("Shop"));
    shop.certificateTrustedAt = m_clock.addDays(-1);
    seed({shop});

    runSync(model().startProject(shop.id));
    EXPECT_EQ(current(shop.id).state, ProjectState::running());
    EXPECT_EQ(current(shop.id).runtimeHost, std::nullopt);
    EXPECT_TRUE(m_mapping->calls.isEmpty());
    EXPECT_EQ(m_trust->trustCount, 0) << "already trusted, and not the built-in runtime";
}

// A failing usage query is not a lifecycle error: start and stop both succeed, no message appears,
// and the usage captured by the earlier refresh stays in place.
TEST_F(ProjectsViewModelTest, AFailedUsageQueryKeepsTheLastUsageAfterAStartOrAStop)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_runtime->resourceUsageResult = earlierUsage;
    runSync(model().refreshRuntimeAndProjectStates());
    // The refresh fills usage from the fake, so a known earlier value exists before the query is
    // made to fail.
    ASSERT_EQ(model().projectResourceUsage().value(shop.id), earlierUsage);
    m_runtime->failOn(QStringLiteral("resourceUsage"),
                      std::make_exception_ptr(core::Error(QStringLiteral("no figures"))));

    runSync(model().startProject(shop.id));
    EXPECT_EQ(current(shop.id).state, ProjectState::running());
    EXPECT_EQ(model().projectResourceUsage().value(shop.id), earlierUsage);
    EXPECT_EQ(model().lifecycleErrorMessage(), std::nullopt);

    runSync(model().stopProject(shop.id));
    EXPECT_EQ(current(shop.id).state, ProjectState::stopped());
    EXPECT_EQ(model().projectResourceUsage().value(shop.id), earlierUsage);
    EXPECT_EQ(model().lifecycleErrorMessage(), std::nullopt);
}

// A stop saves stopping, stops, reads usage and saves again, with no status query first. The
// stored project then equals the current one, with host cleared and desired state Stopped. A
// second stop whose runtime call fails leaves the project failed with that text.
TEST_F(ProjectsViewModelTest, AStopRunsItsStepsInOrderAndClearsTheHost)
{
    Project shop
        = project(QStringLiteral("Shop"), ProjectState::running(), ProjectDesiredState::Running);
    shop.runtimeHost = QStringLiteral("10.77.0.2");
    seed({shop});
    m_runtime->stateResult = ProjectState::running();

    runSync(model().stopProject(shop.id));
    const QStringList expected{QStringLiteral("save"),
                               QStringLiteral("stop Shop"),
                               QStringLiteral("resourceUsage Shop"),
                               QStringLiteral("save")};
    EXPECT_EQ(m_journal, expected) << "no status query before a stop";
    EXPECT_EQ(m_storage->saves.first().first().state, ProjectState::stopping());
    const Project stopped = current(shop.id);
    EXPECT_EQ(stopped.state, ProjectState::stopped());
    EXPECT_EQ(stopped.desiredState, ProjectDesiredState::Stopped);
    EXPECT_EQ(stopped.runtimeHost, std::nullopt);
    EXPECT_EQ(m_storage->stored.first(), stopped);

    m_runtime->failOn(QStringLiteral("stop"),
                      std::make_exception_ptr(core::Error(QStringLiteral("stuck"))));
    runSync(model().stopProject(shop.id));
    EXPECT_EQ(current(shop.id).state, ProjectState::failed(QStringLiteral("stuck")));
    EXPECT_EQ(model().lifecycleErrorMessage(), QStringLiteral("stuck"));
}

// While a start is held at the runtime's start call, further start and stop requests for the same
// project do nothing: only one status query and no stop reach the runtime, and the held start
// still finishes as running.
TEST_F(ProjectsViewModelTest, ABusyProjectIgnoresFurtherStartsAndStops)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_runtime->hold(QStringLiteral("start"));
    auto start = model().startProject(shop.id);
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("start Shop")); }));

    runSync(model().startProject(shop.id));
    runSync(model().stopProject(shop.id));
    EXPECT_EQ(m_runtime->calls.count(QStringLiteral("status")), 1);
    EXPECT_FALSE(m_runtime->calls.contains(QStringLiteral("stop Shop")));
    m_runtime->release(QStringLiteral("start"));
    runSync(std::move(start));
    EXPECT_EQ(current(shop.id).state, ProjectState::running());
}

// The storage screen follows the projects the application holds, not the file's last reading.
TEST_F(ProjectsViewModelTest, TheStorageModelSeesAStartAndAStopAsTheyHappen)
{
    const core::Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    // The storage view model reads the same storage fake and follows this model, so its
    // cache-in-use flag can be compared with the project states the model holds.
    app::RuntimeStorageViewModel storage(
        core::TavolenRuntimePaths{m_folder.filePath(QStringLiteral("runtime"))},
        m_storage,
        std::make_shared<app::EnvironmentPreparationActivity>());
    storage.followProjects(model());
    EXPECT_FALSE(storage.isCacheInUse());

    // Holding the runtime start shows the flag already set while the project is only starting.
    m_runtime->hold(QStringLiteral("start"));
    auto start = model().startProject(shop.id);
    ASSERT_TRUE(
        waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("start Shop")); }));
    EXPECT_TRUE(storage.isCacheInUse()) << "starting";
    m_runtime->release(QStringLiteral("start"));
    runSync(std::move(start));
    EXPECT_TRUE(storage.isCacheInUse()) << "running";

    // A stale file does not outvote the application.
    m_storage->stored = {shop};
    // Storage now holds the seeded stopped project, yet the refresh keeps the flag set because the
    // followed model reports the project running.
    runSync(storage.refresh());
    EXPECT_TRUE(storage.isCacheInUse());
    // Only the stop clears the flag again.
    runSync(model().stopProject(shop.id));
    EXPECT_FALSE(storage.isCacheInUse());
}

} // namespace

} // namespace tavolen::testing
