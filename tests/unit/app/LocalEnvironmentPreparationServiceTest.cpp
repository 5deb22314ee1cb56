/*
 * Tests a service that tries out an environment definition by running it once in a throwaway
 * project: it asks the runtime for its status, makes a project folder under a temporary directory,
 * generates a workspace there, has the runtime pull, start, stop and remove it, and deletes the
 * folder again. A fake runtime records each call and can fail or hold an operation, and a shared
 * activity object tells whether a preparation is running. The tests check the order of calls, that
 * a failure still leads to stop and remove and reports the first error, that bad input or an
 * unavailable runtime ends the work early, and that no folder is left behind.
 */
#include "app/LocalEnvironmentPreparationService.h"

#include "core/EnvironmentDefinitionCatalog.h"
#include "core/Files.h"

#include "support/CaseName.h"
#include "support/FakeDevelopmentRuntime.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tavolen::app {
namespace {

using Service = LocalEnvironmentPreparationService;
using testing::runSync;

// The first definition of the built-in catalog; the tests compare the generated project's
// environment against it.
core::EnvironmentDefinition builtInDefinition()
{
    const core::BuiltInEnvironmentDefinitionCatalog catalog;
    return catalog.definitions().first();
}

class LocalEnvironmentPreparationServiceTest : public ::testing::Test
{
protected:
    // The default generator records the project it is handed and then runs the real native
    // generator, so tests can inspect that project while the folder still gets real workspace
    // files.
    Service makeService(Service::WorkspaceGeneration generate = {})
    {
        if (!generate) {
            generate = [this](const core::Project &project, const core::Environment &environment) {
                m_workspaceProjects.append(project);
                (void)ProjectWorkspaceGenerator().generateNative(project, environment);
            };
        }
        return Service(m_runtime, std::move(generate), m_activity, m_temporary.path());
    }

    // Lists every entry in the temporary path, hidden ones included, so an empty list means the
    // service removed all it made there.
    QStringList leftFolders() const
    {
        return QDir(m_temporary.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Adds the suffix the fake is expected to record for each operation; for example pull becomes
    // "pull Environment Preparation".
    static QStringList cycle(const QStringList &operations)
    {
        QStringList calls;
        for (const QString &operation : operations) {
            calls.append(operation + QStringLiteral(" Environment Preparation"));
        }
        return calls;
    }

    testing::TemporaryFolder m_temporary;
    std::shared_ptr<testing::FakeDevelopmentRuntime> m_runtime
        = std::make_shared<testing::FakeDevelopmentRuntime>();
    std::shared_ptr<EnvironmentPreparationActivity> m_activity
        = std::make_shared<EnvironmentPreparationActivity>();
    QList<core::Project> m_workspaceProjects;
};

TEST_F(LocalEnvironmentPreparationServiceTest, RunsOneWholeCycleAndLeavesNothing)
{
    Service service = makeService();
    runSync(service.prepare(builtInDefinition()));
    // The status check carries no suffix; the four operations follow it in order.
    EXPECT_EQ(m_runtime->calls,
              QStringList{QStringLiteral("status")}
                  + cycle({QStringLiteral("pull"),
                           QStringLiteral("start"),
                           QStringLiteral("stop"),
                           QStringLiteral("remove")}));
    EXPECT_TRUE(leftFolders().isEmpty());
    EXPECT_FALSE(m_activity->isPreparing());

    ASSERT_EQ(m_workspaceProjects.size(), 1);
    const core::Project &project = m_workspaceProjects.first();
    // The folder name is expected to carry the project id in upper case, while the domain carries
    // it in lower case.
    const QString upper = project.id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(QFileInfo(project.directoryURL.toLocalFile()).fileName(),
              QStringLiteral("Tavolen-Environment-") + upper);
    EXPECT_EQ(project.localDomain,
              QStringLiteral("environment-") + upper.toLower() + QStringLiteral(".test"));
    // 36 characters of hex digits and hyphens is the length of a UUID written without braces.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^environment-[0-9a-f-]{36}\\.test$"))
                    .match(project.localDomain)
                    .hasMatch());
    EXPECT_EQ(project.environmentID, builtInDefinition().id);
    EXPECT_EQ(project.customEnvironmentDefinition, builtInDefinition());
    EXPECT_EQ(project.runtimeID, core::DevelopmentRuntimeID::tavolenRuntime());
    EXPECT_EQ(project.state, core::ProjectState::stopped());
    EXPECT_EQ(project.desiredState, std::nullopt);
}

struct FailureCase
{
    std::string name;
    QString failingOperation;
    QStringList expectedCycle;
};

class PreparationFailureTest
    : public LocalEnvironmentPreparationServiceTest
    , public ::testing::WithParamInterface<FailureCase>
{};

// failOn makes the named operation throw a core::Error whose text names it, so the caught text
// shows which failure was reported.
TEST_P(PreparationFailureTest, CleansUpAndKeepsTheFirstError)
{
    const FailureCase &c = GetParam();
    m_runtime->failOn(
        c.failingOperation,
        std::make_exception_ptr(core::Error(QStringLiteral("failed: ") + c.failingOperation)));
    Service service = makeService();
    try {
        runSync(service.prepare(builtInDefinition()));
        FAIL() << "the preparation succeeded";
    } catch (const core::Error &error) {
        EXPECT_EQ(error.description(), QStringLiteral("failed: ") + c.failingOperation);
    }
    EXPECT_EQ(m_runtime->calls, QStringList{QStringLiteral("status")} + cycle(c.expectedCycle));
    EXPECT_TRUE(leftFolders().isEmpty());
    EXPECT_FALSE(m_activity->isPreparing());
}

// After a failure the cleanup is expected to stop and then remove, even when the failing step was
// itself stop or remove, so those calls appear twice; a failed pull skips start.
INSTANTIATE_TEST_SUITE_P(Cases,
                         PreparationFailureTest,
                         ::testing::Values(FailureCase{"Pull",
                                                       QStringLiteral("pull"),
                                                       {QStringLiteral("pull"),
                                                        QStringLiteral("stop"),
                                                        QStringLiteral("remove")}},
                                           FailureCase{"Start",
                                                       QStringLiteral("start"),
                                                       {QStringLiteral("pull"),
                                                        QStringLiteral("start"),
                                                        QStringLiteral("stop"),
                                                        QStringLiteral("remove")}},
                                           FailureCase{"Stop",
                                                       QStringLiteral("stop"),
                                                       {QStringLiteral("pull"),
                                                        QStringLiteral("start"),
                                                        QStringLiteral("stop"),
                                                        QStringLiteral("stop"),
                                                        QStringLiteral("remove")}},
                                           FailureCase{"Remove",
                                                       QStringLiteral("remove"),
                                                       {QStringLiteral("pull"),
                                                        QStringLiteral("start"),
                                                        QStringLiteral("stop"),
                                                        QStringLiteral("remove"),
                                                        QStringLiteral("stop"),
                                                        QStringLiteral("remove")}}),
                         testing::CaseName());

// A component added to the built-in definition is expected to be refused as invalidEnvironment
// before the runtime is asked anything, even its status.
TEST_F(LocalEnvironmentPreparationServiceTest, AnUnknownComponentFailsBeforeAnythingElse)
{
    core::EnvironmentDefinition definition = builtInDefinition();
    definition.components.append({QStringLiteral("redis"), QStringLiteral("7"), true});
    Service service = makeService();
    try {
        runSync(service.prepare(definition));
        FAIL();
    } catch (const Service::Error &error) {
        EXPECT_EQ(error, Service::Error::invalidEnvironment());
    }
    EXPECT_TRUE(m_runtime->calls.isEmpty());
    EXPECT_TRUE(leftFolders().isEmpty());
}

struct StatusCase
{
    std::string name;
    core::DevelopmentRuntimeStatus status;
    Service::Error expected;
};

class PreparationStatusTest
    : public LocalEnvironmentPreparationServiceTest
    , public ::testing::WithParamInterface<StatusCase>
{};

// The status answer alone is expected to end the preparation, so status is the only runtime call
// and no folder is made.
TEST_P(PreparationStatusTest, AnUnavailableRuntimeSaysWhy)
{
    m_runtime->statusResult = GetParam().status;
    Service service = makeService();
    try {
        runSync(service.prepare(builtInDefinition()));
        FAIL();
    } catch (const Service::Error &error) {
        EXPECT_EQ(error, GetParam().expected);
    }
    EXPECT_EQ(m_runtime->calls, QStringList{QStringLiteral("status")});
    EXPECT_TRUE(leftFolders().isEmpty());
    EXPECT_FALSE(m_activity->isPreparing());
}

// The reason given by a runtime that is not running is expected to be carried into the
// runtimeUnavailable error.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    PreparationStatusTest,
    ::testing::Values(StatusCase{"NotRunning",
                                 core::DevelopmentRuntimeStatus::notRunning(
                                     QStringLiteral("Tavolen Runtime Service did not answer.")),
                                 Service::Error::runtimeUnavailable(
                                     QStringLiteral("Tavolen Runtime Service did not answer."))},
                      StatusCase{"NotInstalled",
                                 core::DevelopmentRuntimeStatus::notInstalled(),
                                 Service::Error::runtimeNotInstalled()}),
    testing::CaseName());

// A generator that throws lets its error through, and since only status was called, the workspace
// is generated before the runtime pulls; the folder is still removed.
TEST_F(LocalEnvironmentPreparationServiceTest, AFailedWorkspaceStopsBeforeTheRuntime)
{
    Service service = makeService([](const core::Project &, const core::Environment &) {
        throw ProjectWorkspaceGenerator::Error(
            ProjectWorkspaceGenerator::Error::Case::InvalidWorkspaceDirectory);
    });
    EXPECT_THROW(runSync(service.prepare(builtInDefinition())), ProjectWorkspaceGenerator::Error);
    EXPECT_EQ(m_runtime->calls, QStringList{QStringLiteral("status")});
    EXPECT_TRUE(leftFolders().isEmpty());
}

// A temporary path that does not exist gives a FileError after the status check, so the folder is
// made only once the runtime is known to be usable.
TEST_F(LocalEnvironmentPreparationServiceTest, AMissingTemporaryFolderIsAFileError)
{
    Service service(m_runtime,
                    ProjectWorkspaceGenerator(),
                    m_activity,
                    m_temporary.filePath(QStringLiteral("missing")));
    EXPECT_THROW(runSync(service.prepare(builtInDefinition())), core::FileError);
    EXPECT_EQ(m_runtime->calls, QStringList{QStringLiteral("status")});
}

TEST_F(LocalEnvironmentPreparationServiceTest,
       TheRealGeneratorWritesIntoTheFolderWhileTheRuntimeRuns)
{
    // Holding start pauses the preparation there, so the folder and the activity can be checked
    // while the runtime runs.
    m_runtime->hold(QStringLiteral("start"));
    Service service(m_runtime, ProjectWorkspaceGenerator(), m_activity, m_temporary.path());
    QCoro::Task<void> preparing = service.prepare(builtInDefinition());
    ASSERT_EQ(leftFolders().size(), 1);
    const QDir folder(m_temporary.filePath(leftFolders().first()));
    EXPECT_TRUE(folder.exists(QStringLiteral(".tavolen")));
    EXPECT_TRUE(m_activity->isPreparing());
    // Releasing start lets the held task finish stop and remove, after which the folder is gone.
    m_runtime->release(QStringLiteral("start"));
    runSync(std::move(preparing));
    EXPECT_TRUE(leftFolders().isEmpty());
}

TEST_F(LocalEnvironmentPreparationServiceTest, ParallelPreparationsUseTheirOwnProjects)
{
    // Holding pull keeps both preparations running at once, so both folders and both project ids
    // are present together.
    m_runtime->hold(QStringLiteral("pull"));
    Service service = makeService();
    QCoro::Task<void> first = service.prepare(builtInDefinition());
    QCoro::Task<void> second = service.prepare(builtInDefinition());
    EXPECT_EQ(leftFolders().size(), 2);
    EXPECT_EQ(m_activity->projectIDs().size(), 2);
    m_runtime->release(QStringLiteral("pull"));
    runSync(std::move(first));
    runSync(std::move(second));
    ASSERT_EQ(m_workspaceProjects.size(), 2);
    EXPECT_NE(m_workspaceProjects[0].id, m_workspaceProjects[1].id);
    EXPECT_NE(m_workspaceProjects[0].localDomain, m_workspaceProjects[1].localDomain);
}

} // namespace
} // namespace tavolen::app
