/*
 * Tests how runtime storage is measured and cleaned up. A table of cases checks which container
 * folder names count as orphans for a given set of project identifiers. A fixture drives
 * RuntimeStorageViewModel against a temporary runtime folder and injects a removal callback. The
 * callback records each removed path relative to the root and throws a FileError for any path
 * listed in m_failOn, so tests can see both the order of removals and how a failure surfaces. The
 * fixture also records every emitted isWorking value. Projects come from a fake project storage,
 * and each test sets its projects or load failure before calling refresh or a removal.
 */
#include "app/RuntimeStorageViewModel.h"

#include "app/RuntimeStorageMeasurement.h"
#include "core/Files.h"

#include "support/CaseName.h"
#include "support/FakeShellServices.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>

#include <gtest/gtest.h>

namespace tavolen::app {
namespace {

using testing::runSync;

// One row of the orphan table: the container folder name to judge, the project identifiers that
// exist, and whether the folder is expected to be an orphan. The name becomes the test case name
// through CaseName.
struct OrphanCase
{
    std::string name;
    QString entry;
    QSet<QString> ids;
    bool orphan;
};

class OrphanContainerTest : public ::testing::TestWithParam<OrphanCase>
{};

TEST_P(OrphanContainerTest, Decides)
{
    // Each row is judged on its own. The rows expect the match to ignore case and to allow a
    // suffix after the full identifier. They also expect the match to need the whole identifier,
    // so an entry holding only the first group of the identifier is an orphan.
    EXPECT_EQ(RuntimeStorageMeasurement::isOrphanContainer(GetParam().entry, GetParam().ids),
              GetParam().orphan);
}

// This identifier is upper case while the entries are mostly lower case, so each non-orphan row
// also checks that identifiers compare without regard to case.
const QString projectID = QStringLiteral("0D1C6A7E-4B8F-4C55-9A7D-2E1F3B4A5C6D");

INSTANTIATE_TEST_SUITE_P(
    Cases,
    OrphanContainerTest,
    ::testing::Values(
        OrphanCase{"ApplicationContainer",
                   QStringLiteral("tavolen-0d1c6a7e-4b8f-4c55-9a7d-2e1f3b4a5c6d"),
                   {projectID},
                   false},
        OrphanCase{"ProxyContainerWithSuffix",
                   QStringLiteral("tavolen-0d1c6a7e-4b8f-4c55-9a7d-2e1f3b4a5c6d-https"),
                   {projectID},
                   false},
        OrphanCase{"UpperCaseName",
                   QStringLiteral("TAVOLEN-0D1C6A7E-4B8F-4C55-9A7D-2E1F3B4A5C6D-DB"),
                   {projectID},
                   false},
        OrphanCase{"OtherProject",
                   QStringLiteral("tavolen-11111111-2222-3333-4444-555555555555"),
                   {projectID},
                   true},
        OrphanCase{"NoProjectsAtAll",
                   QStringLiteral("tavolen-0d1c6a7e-4b8f-4c55-9a7d-2e1f3b4a5c6d"),
                   {},
                   true},
        OrphanCase{"PartOfAnIdentifier", QStringLiteral("tavolen-0d1c6a7e"), {projectID}, true}),
    testing::CaseName());

class RuntimeStorageViewModelTest : public ::testing::Test
{
protected:
    RuntimeStorageViewModelTest()
    {
        // The storage is shared with the model, so a test can change its projects or load failure
        // after construction and the next refresh reads them.
        m_projects = std::make_shared<testing::FakeShellProjectStorage>();
        m_preparations = std::make_shared<EnvironmentPreparationActivity>();
        m_model = std::make_unique<RuntimeStorageViewModel>(
            m_paths, m_projects, m_preparations, [this](const QString &path) {
                const QString relative = QDir(m_paths.root).relativeFilePath(path);
                m_removed.append(relative);
                if (m_failOn.contains(relative)) {
                    throw core::FileError(path, QStringLiteral("Permission denied"));
                }
            });
        // Every emitted value is appended, so one refresh yields {true, false} and a removal
        // followed by its refresh yields two such pairs.
        QObject::connect(m_model.get(), &RuntimeStorageViewModel::isWorkingChanged, [this] {
            m_workingChanges.append(m_model->isWorking());
        });
    }

    // Each file is 5000 bytes, so every written file occupies space and measured sizes come out
    // above zero.
    void write(const QString &relative) const { m_folder.write(relative, QByteArray(5000, 'x')); }
    // Builds a project's container folder path: tavolen-, then the identifier without braces and
    // lower-cased, then an optional suffix such as -https.
    static QString containerOf(const core::Project &project, const QString &suffix = {})
    {
        return QStringLiteral("images/containers/tavolen-")
               + project.id.toString(QUuid::WithoutBraces).toLower() + suffix;
    }

    testing::TemporaryFolder m_folder;
    core::TavolenRuntimePaths m_paths{m_folder.path()};
    std::shared_ptr<testing::FakeShellProjectStorage> m_projects;
    std::shared_ptr<EnvironmentPreparationActivity> m_preparations;
    std::unique_ptr<RuntimeStorageViewModel> m_model;
    QStringList m_removed;
    QStringList m_failOn;
    QList<bool> m_workingChanges;
};

TEST_F(RuntimeStorageViewModelTest, RefreshMeasuresOffTheMainThreadAndEndsIdle)
{
    write(QStringLiteral("content/blobs/a"));
    // No snapshot exists until the first refresh completes.
    EXPECT_EQ(m_model->snapshot(), std::nullopt);
    runSync(m_model->refresh());
    ASSERT_TRUE(m_model->snapshot());
    EXPECT_GT(m_model->snapshot()->images, 0);
    // The only file written lies under content, and the expectations count all of it as images,
    // making images the whole total.
    EXPECT_EQ(m_model->snapshot()->total(), m_model->snapshot()->images);
    EXPECT_EQ(m_workingChanges, (QList{true, false}));
    EXPECT_EQ(m_model->errorMessage(), std::nullopt);
}

TEST_F(RuntimeStorageViewModelTest, AnUnreadableProjectsFileKeepsTheOldSnapshot)
{
    // Loading projects now fails with this text, which the model is expected to show unchanged as
    // its error message.
    m_projects->loadFailure = QStringLiteral("The projects file is damaged.");
    runSync(m_model->refresh());
    EXPECT_EQ(m_model->snapshot(), std::nullopt);
    EXPECT_EQ(m_model->errorMessage(), u"The projects file is damaged.");
    EXPECT_FALSE(m_model->isWorking());

    // Nor does a leftovers removal remove anything.
    write(QStringLiteral("images/containers/tavolen-orphan/rootfs.ext4"));
    // Without a readable project list no container folder can be judged, so nothing is removed
    // even though a folder with a non-project name exists.
    runSync(m_model->removeProjectLeftovers());
    EXPECT_TRUE(m_removed.isEmpty());
}

TEST_F(RuntimeStorageViewModelTest, LeftoversAreOtherProjectsContainerFoldersOnly)
{
    const core::Project kept = testing::projectNamed(QStringLiteral("kept"));
    m_projects->projects = {kept};
    const QUuid preparing = QUuid::createUuid();
    // While this registration is in scope it marks a preparation for this identifier, so that
    // container folder counts as in use even though no project has the identifier.
    const EnvironmentPreparationActivity::Registration registration(m_preparations, preparing);
    write(containerOf(kept) + QStringLiteral("/rootfs.ext4"));
    write(containerOf(kept, QStringLiteral("-https")) + QStringLiteral("/rootfs.ext4"));
    write(QStringLiteral("images/containers/tavolen-")
          + preparing.toString(QUuid::WithoutBraces).toLower() + QStringLiteral("/rootfs.ext4"));
    // Only the two gone folders are leftovers. The kept project's folders, with or without a
    // suffix, stay. So does the preparing folder. Hidden entries, plain files, and tavolen-
    // folders outside images/containers are never counted.
    write(QStringLiteral("images/containers/tavolen-gone-a/rootfs.ext4"));
    write(QStringLiteral("images/containers/tavolen-gone-b/rootfs.ext4"));
    write(QStringLiteral("images/containers/.hidden/file"));
    write(QStringLiteral("images/containers/plain-file"));
    write(QStringLiteral("containers/tavolen-gone-c/file"));
    write(QStringLiteral("volumes/tavolen-gone-d/file"));

    runSync(m_model->refresh());
    ASSERT_TRUE(m_model->snapshot());
    // Both leftover folders hold one file of the same size, so projectData is twice the allocated
    // size of one of them.
    EXPECT_EQ(m_model->snapshot()->projectData,
              RuntimeStorageMeasurement::allocatedSize(
                  m_paths, QStringLiteral("images/containers/tavolen-gone-a"))
                  * 2);

    runSync(m_model->removeProjectLeftovers());
    // Each removal call takes a whole container folder, never the files inside it.
    EXPECT_EQ(m_removed,
              (QStringList{QStringLiteral("images/containers/tavolen-gone-a"),
                           QStringLiteral("images/containers/tavolen-gone-b")}));
}

TEST_F(RuntimeStorageViewModelTest, ARemovalStopsAtTheFirstFailureAndShowsItAfterTheRefresh)
{
    write(QStringLiteral("content/a"));
    write(QStringLiteral("content/b"));
    write(QStringLiteral("templates/c"));
    m_failOn = {QStringLiteral("content/b")};
    runSync(m_model->removeReusableCache());
    // The second call throws, so templates/c is never attempted and removal stops at the first
    // failure.
    EXPECT_EQ(m_removed, (QStringList{QStringLiteral("content/a"), QStringLiteral("content/b")}));
    ASSERT_TRUE(m_model->errorMessage());
    EXPECT_TRUE(m_model->errorMessage()->contains(u"Permission denied"));
    // A snapshot exists despite the failure because a refresh follows the removal, and the refresh
    // keeps the error message.
    ASSERT_TRUE(m_model->snapshot());
    // Working ends between the removal and its refresh.
    EXPECT_EQ(m_workingChanges, (QList{true, false, true, false}));
}

TEST_F(RuntimeStorageViewModelTest, TheCacheIsEverythingButTheContainerFolders)
{
    write(QStringLiteral("content/blob"));
    write(QStringLiteral("images/references.json"));
    write(QStringLiteral("images/containers/tavolen-x/rootfs.ext4"));
    write(QStringLiteral("templates/t.ext4"));
    write(QStringLiteral("environments/e.tavolenenvironment/application.ext4"));
    write(QStringLiteral("volumes/https/caddy/data"));
    write(QStringLiteral("kernels/runc"));
    // The cache is removed as content, the images entries outside containers, templates, and each
    // environment bundle as a whole folder. Container folders, volumes and kernels are left in
    // place.
    runSync(m_model->removeReusableCache());
    EXPECT_EQ(m_removed,
              (QStringList{QStringLiteral("content/blob"),
                           QStringLiteral("images/references.json"),
                           QStringLiteral("templates/t.ext4"),
                           QStringLiteral("environments/e.tavolenenvironment")}));
}

// A project state, whether a preparation is running, and whether removing the cache is expected to
// be refused.
struct BusyCase
{
    std::string name;
    core::ProjectState state;
    bool preparing;
    bool refused;
};

class CacheRefusalTest
    : public RuntimeStorageViewModelTest
    , public ::testing::WithParamInterface<BusyCase>
{};

TEST_P(CacheRefusalTest, RefusesWhileAProjectRunsOrAPreparationRuns)
{
    const BusyCase &c = GetParam();
    write(QStringLiteral("content/blob"));
    // An idle project sits beside the busy one, so a single busy project is enough to cause a
    // refusal.
    m_projects->projects = {testing::projectNamed(QStringLiteral("idle")),
                            testing::projectNamed(QStringLiteral("busy"), c.state)};
    // The registration is held in an optional so it lives until the end of the test and covers the
    // removal.
    std::optional<EnvironmentPreparationActivity::Registration> registration;
    if (c.preparing) {
        registration.emplace(m_preparations, QUuid::createUuid());
    }
    runSync(m_model->removeReusableCache());
    // A refusal removes nothing and sets an error message. In every case the model ends not
    // working.
    EXPECT_EQ(m_removed.isEmpty(), c.refused);
    EXPECT_EQ(m_model->errorMessage().has_value(), c.refused);
    EXPECT_FALSE(m_model->isWorking());
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    CacheRefusalTest,
    ::testing::Values(BusyCase{"Stopped", core::ProjectState::stopped(), false, false},
                      BusyCase{
                          "Failed", core::ProjectState::failed(QStringLiteral("x")), false, false},
                      BusyCase{"Starting", core::ProjectState::starting(), false, true},
                      BusyCase{"Running", core::ProjectState::running(), false, true},
                      BusyCase{"Stopping", core::ProjectState::stopping(), false, true},
                      BusyCase{"Preparing", core::ProjectState::stopped(), true, true}),
    testing::CaseName());

TEST_F(RuntimeStorageViewModelTest, InUseFollowsTheProjectsFileAndThePreparations)
{
    // In-use starts false, before any refresh has read the projects.
    EXPECT_FALSE(m_model->isCacheInUse());
    int changes = 0;
    QObject::connect(
        m_model.get(), &RuntimeStorageViewModel::isCacheInUseChanged, [&] { ++changes; });
    m_projects->projects
        = {testing::projectNamed(QStringLiteral("busy"), core::ProjectState::running())};
    runSync(m_model->refresh());
    EXPECT_TRUE(m_model->isCacheInUse());
    {
        const EnvironmentPreparationActivity::Registration registration(m_preparations,
                                                                        QUuid::createUuid());
        // The project is already running, so a preparation adds no change here.
        EXPECT_TRUE(m_model->isCacheInUse());
    }
    m_projects->projects = {testing::projectNamed(QStringLiteral("busy"))};
    runSync(m_model->refresh());
    EXPECT_FALSE(m_model->isCacheInUse());
    {
        const EnvironmentPreparationActivity::Registration registration(m_preparations,
                                                                        QUuid::createUuid());
        // A preparation is seen at once, without a refresh.
        EXPECT_TRUE(m_model->isCacheInUse());
    }
    EXPECT_FALSE(m_model->isCacheInUse());
    // Four changes occur. A refresh with a running project turns the flag on. The first
    // preparation changes nothing. A refresh with a stopped project turns it off. The second
    // preparation turns it on, and ending that preparation turns it off.
    EXPECT_EQ(changes, 4);
}

} // namespace
} // namespace tavolen::app
