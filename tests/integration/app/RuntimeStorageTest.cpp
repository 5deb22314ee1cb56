// The storage screen's measurement and clean-ups on a real runtime folder: sparse files, hidden
// entries and symbolic links that must not be followed.
#include "app/RuntimeStorageMeasurement.h"
#include "app/RuntimeStorageViewModel.h"
#include "core/JSONProjectStorage.h"

#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tavolen::app {
namespace {

using testing::runSync;

// lstat measures a link itself, never its target. st_blocks counts 512-byte units, so 16 blocks
// give 8192 bytes.
qint64 blocksOf(const QString &path)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return qint64(status.st_blocks) * 512;
}

class RuntimeStorageTest : public ::testing::Test
{
protected:
    QString write(const QString &relative, qint64 size = 8192) const
    {
        // The content is size bytes of 'x'. The size is narrowed to int, which holds the sizes
        // these tests use.
        return m_runtime.write(relative, QByteArray(int(size), 'x'));
    }

    // A file `length` bytes long of which only one 4 KiB block is written.
    QString writeSparse(const QString &relative, qint64 length) const
    {
        // Parent folders are made first, because a QFile cannot create them.
        QString path = m_runtime.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Resizing sets the length without writing data. Only the 4096 bytes written at the middle
        // are expected to take up blocks.
        EXPECT_TRUE(file.resize(length));
        file.seek(length / 2);
        file.write(QByteArray(4096, 's'));
        return path;
    }

    void link(const QString &target, const QString &relative) const
    {
        // QFile::link makes a symbolic link at path that points to target.
        const QString path = m_runtime.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(QFile::link(target, path));
    }

    core::Project registered() const
    {
        // The project's folder is outside the runtime folder, so only its container folder lies
        // under the runtime root.
        core::Project project;
        project.id = m_projectID;
        project.name = QStringLiteral("Kept");
        project.directoryURL = QUrl::fromLocalFile(m_elsewhere.path());
        project.localDomain = QStringLiteral("kept.test");
        project.environmentID = QStringLiteral("apache-php-8.4");
        project.createdAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        return project;
    }

    std::unique_ptr<RuntimeStorageViewModel> makeModel(const QList<core::Project> &projects)
    {
        auto storage = std::make_shared<core::JSONProjectStorage>(
            QUrl::fromLocalFile(m_elsewhere.filePath(QStringLiteral("projects.json"))));
        // An empty list writes nothing, which leaves no projects file at all; the last test relies
        // on that.
        if (!projects.isEmpty()) {
            runSync(storage->saveProjects(projects));
        }
        return std::make_unique<RuntimeStorageViewModel>(
            m_paths, storage, std::make_shared<EnvironmentPreparationActivity>());
    }

    [[nodiscard]] QString containerFolder() const
    {
        // The folder name is "tavolen-" plus the project's UUID in lower case without braces. The
        // measurement matches it even when the known ID is given in upper case.
        return QStringLiteral("images/containers/tavolen-")
               + m_projectID.toString(QUuid::WithoutBraces).toLower();
    }

    testing::TemporaryFolder m_runtime;
    testing::TemporaryFolder m_elsewhere;
    // Declared after m_runtime because it is built from that folder's path, and members are
    // initialised in declaration order.
    core::TavolenRuntimePaths m_paths{m_runtime.path()};
    // A new UUID for each test.
    QUuid m_projectID = QUuid::createUuid();
};

TEST_F(RuntimeStorageTest, MeasuresOccupiedBlocksAndSkipsHiddenEntriesAndLinks)
{
    const QString blob = write(QStringLiteral("content/blobs/sha256/a"));
    // A 1 GiB length of which only 4 KiB is written. The image total must use its blocks, not its
    // length.
    const QString sparse = writeSparse(QStringLiteral("content/blobs/sha256/b"), qint64(1) << 30);
    const QString index = write(QStringLiteral("images/references.json"), 300);
    // Hidden entries, followed by a linked file and a linked folder: none of them may add to any
    // total.
    write(QStringLiteral("content/.ingest"), 100000);
    write(QStringLiteral("content/.hidden/inner"), 100000);
    const QString big = write(QStringLiteral("big-outside"), 200000);
    link(big, QStringLiteral("content/link-to-file"));
    link(m_elsewhere.path(), QStringLiteral("content/link-to-folder"));
    write(QStringLiteral("big-in-elsewhere"), 0);
    m_elsewhere.write(QStringLiteral("large"), QByteArray(300000, 'l'));
    write(containerFolder() + QStringLiteral("/rootfs.ext4"), 50000);

    // With no known project IDs, the container folder counts as project data.
    const RuntimeStorageSnapshot snapshot = RuntimeStorageMeasurement::measure(m_paths, {});
    EXPECT_EQ(snapshot.images, blocksOf(blob) + blocksOf(sparse) + blocksOf(index));
    EXPECT_LT(blocksOf(sparse), qint64(1) << 20);
    EXPECT_EQ(snapshot.projectData,
              blocksOf(m_runtime.filePath(containerFolder() + QStringLiteral("/rootfs.ext4"))));
}

TEST_F(RuntimeStorageTest, EachCategoryCountsItsFolders)
{
    const QString templateFile = write(QStringLiteral("templates/php.ext4"));
    const QString environmentFile
        = write(QStringLiteral("environments/a.tavolenenvironment/application.ext4"));
    const QString https = write(QStringLiteral("volumes/https/caddy/pki/root.crt"));
    const QString kernel = write(QStringLiteral("kernels/runc"));
    const QString initfs = write(QStringLiteral("initfs/initfs.ext4"));
    const QString log = write(QStringLiteral("logs/service.log"));
    write(QStringLiteral("runtime.json"));
    write(QStringLiteral("volumes/tavolen-gone/data"));
    write(containerFolder() + QStringLiteral("/rootfs.ext4"));

    const RuntimeStorageSnapshot snapshot = RuntimeStorageMeasurement::measure(
        m_paths, {m_projectID.toString(QUuid::WithoutBraces).toUpper()});
    EXPECT_EQ(snapshot.images, 0);
    // Templates include both the templates folder and the environments folder.
    EXPECT_EQ(snapshot.templates, blocksOf(templateFile) + blocksOf(environmentFile));
    EXPECT_EQ(snapshot.projectData, 0);
    EXPECT_EQ(snapshot.httpsData, blocksOf(https));
    EXPECT_EQ(snapshot.other, blocksOf(kernel) + blocksOf(initfs) + blocksOf(log));
}

TEST_F(RuntimeStorageTest, AMissingRuntimeDirectoryMeasuresZero)
{
    const core::TavolenRuntimePaths missing{m_runtime.filePath(QStringLiteral("missing"))};
    // A runtime root that does not exist gives a default, all-empty snapshot rather than an error.
    EXPECT_EQ(RuntimeStorageMeasurement::measure(missing, {}), RuntimeStorageSnapshot{});
}

TEST_F(RuntimeStorageTest, ALinkedCategoryFolderIsNotFollowed)
{
    m_elsewhere.write(QStringLiteral("kernel"), QByteArray(100000, 'k'));
    // The kernels folder is itself a link to a folder holding 100,000 bytes. Not following it
    // keeps "other" at 0.
    link(m_elsewhere.path(), QStringLiteral("kernels"));
    EXPECT_EQ(RuntimeStorageMeasurement::measure(m_paths, {}).other, 0);
}

TEST_F(RuntimeStorageTest, TheCacheCleanUpKeepsProjectDatabasesAndLinkTargets)
{
    write(QStringLiteral("content/blobs/a"));
    write(QStringLiteral("content/.ingest-partial"));
    write(QStringLiteral("images/references.json"));
    write(QStringLiteral("templates/t.ext4"));
    write(QStringLiteral("environments/e.tavolenenvironment/application.ext4"));
    const QString database = write(containerFolder() + QStringLiteral("/rootfs.ext4"));
    const QString outside = m_elsewhere.write(QStringLiteral("keep/me"), "precious");
    // A link inside the cache points at a folder outside it. Removal must delete the link, not
    // what it leads to.
    link(QFileInfo(outside).absolutePath(), QStringLiteral("content/linked-folder"));

    auto model = makeModel({registered()});
    runSync(model->removeReusableCache());
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    for (const QString &folder :
         {QStringLiteral("content"), QStringLiteral("templates"), QStringLiteral("environments")}) {
        EXPECT_TRUE(QDir(m_runtime.filePath(folder)).isEmpty()) << folder.toStdString();
    }
    // Everything under images goes except the containers folder, which holds the projects'
    // databases.
    EXPECT_EQ(QDir(m_paths.imagesDirectory())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("containers")});
    EXPECT_TRUE(QFile::exists(database));
    EXPECT_EQ(m_elsewhere.read(QStringLiteral("keep/me")), "precious");
    // The model measures again after the clean-up, and its snapshot reflects the emptied cache.
    ASSERT_TRUE(model->snapshot());
    EXPECT_EQ(model->snapshot()->images, 0);
}

TEST_F(RuntimeStorageTest, TheCacheCleanUpIsRefusedWhileAProjectRuns)
{
    const QString blob = write(QStringLiteral("content/blobs/a"));
    core::Project running = registered();
    // A single running project is enough for the model to refuse the removal, set an error and
    // leave the cache untouched.
    running.state = core::ProjectState::running();
    auto model = makeModel({running});
    runSync(model->removeReusableCache());
    EXPECT_TRUE(model->errorMessage().has_value());
    EXPECT_TRUE(QFile::exists(blob));
}

TEST_F(RuntimeStorageTest, LeftoversRemovalTakesOrphanFoldersWithoutFollowingLinks)
{
    const QString kept = write(containerFolder() + QStringLiteral("/rootfs.ext4"));
    write(QStringLiteral("images/containers/tavolen-gone/rootfs.ext4"));
    const QString outside = m_elsewhere.write(QStringLiteral("target/file"), "outside");
    link(QFileInfo(outside).absolutePath(),
         QStringLiteral("images/containers/tavolen-gone/linked"));

    auto model = makeModel({registered()});
    // The refresh counts the unregistered tavolen-gone folder as project data, which is why the
    // total is above 0.
    runSync(model->refresh());
    ASSERT_TRUE(model->snapshot());
    EXPECT_GT(model->snapshot()->projectData, 0);

    // Only the folder of no registered project is taken. Its link goes with it, but the link's
    // target outside stays.
    runSync(model->removeProjectLeftovers());
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_FALSE(
        QFileInfo::exists(m_runtime.filePath(QStringLiteral("images/containers/tavolen-gone"))));
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_EQ(m_elsewhere.read(QStringLiteral("target/file")), "outside");
    ASSERT_TRUE(model->snapshot());
    EXPECT_EQ(model->snapshot()->projectData, 0);
}

TEST_F(RuntimeStorageTest, WithoutAProjectsFileEveryContainerFolderIsALeftover)
{
    // Even the folder named after the fixture's project is a leftover, because no projects file
    // lists it.
    write(containerFolder() + QStringLiteral("/rootfs.ext4"));
    auto model = makeModel({});
    runSync(model->removeProjectLeftovers());
    EXPECT_TRUE(QDir(m_runtime.filePath(QStringLiteral("images/containers"))).isEmpty());
}

} // namespace
} // namespace tavolen::app
