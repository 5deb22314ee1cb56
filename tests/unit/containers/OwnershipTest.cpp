/*
 * Checks, run as root, that the container stores leave what they create to the user whose runtime
 * folder they write into, and that a blob write on a nearly full file system stops where that
 * user's own write would. The first test pulls a two-layer image from a fake registry into a
 * folder given to uid 65534, then lstats every entry below it. The parameterised test mounts a 16
 * MiB file system and fills it as root until only 64 KiB of the user's share is left. It then
 * writes one blob through a folder descriptor that carries the user's rights. Both tests skip
 * without root.
 */
#include "containers/ImageStore.h"
#include "containers/RegistryClient.h"
#include "core/Files.h"
#include "core/FolderDescriptor.h"
#include "core/FreeSpaceLedger.h"

#include "support/AttachedFileSystem.h"
#include "support/CaseName.h"
#include "support/FakeRegistry.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

constexpr uid_t userId = 65534; // nobody
constexpr gid_t groupId = 65534;

} // namespace

// Run as root, everything the stores create under a user's runtime directory is that user's.
TEST(StoreOwnership, FilesUnderTheRuntimeDirectoryBelongToItsOwner)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    testing::TemporaryFolder folder;
    const QString runtime = folder.filePath(QStringLiteral("Runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    // The folder is given to the user before any store writes into it, so every entry the stores
    // make below it is checked against these ids.
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), userId, groupId), 0);

    testing::FakeRegistry registry;
    registry.addImage(QStringLiteral("tests/app"), QStringLiteral("1"), {"one", "two"});
    RegistryClient::Options options;
    options.platform = {QStringLiteral("linux"), QStringLiteral("amd64"), {}};
    const ImageStore images(runtime + QStringLiteral("/images"),
                            ContentStore(runtime + QStringLiteral("/content")),
                            std::make_shared<RegistryClient>(options));
    // runSync blocks until the pull coroutine has finished, so the walk below sees every file the
    // pull made.
    testing::runSync(
        images.pull(core::ImageReference::parse(registry.host() + QStringLiteral("/tests/app:1"))));

    int checked = 0;
    QDirIterator entries(runtime,
                         QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat status
        {};
        // lstat, not stat, so a symbolic link's own owner is checked rather than its target's.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_EQ(status.st_uid, userId) << path.toStdString();
        EXPECT_EQ(status.st_gid, groupId) << path.toStdString();
        ++checked;
    }
    EXPECT_GE(checked, 10); // folders, four blobs and the index
}

// A blob written into a small file system that is full but for the blocks kept for root and a
// little room: it takes only what its user could write, and a refused one leaves nothing.
struct FullStoreCase
{
    std::string name;
    qint64 blobSize;
    // Whether the write is expected to succeed; if false, it must throw and leave no file behind.
    bool written;
};

class StoreOwnershipFullTest : public ::testing::TestWithParam<FullStoreCase>
{};

TEST_P(StoreOwnershipFullTest, WritesBlobsOnlyAsFarAsTheUserCould)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    testing::TemporaryFolder folder;
    // Mode 0755 lets the user, not only root, pass through this folder to the mount below it.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const testing::AttachedFileSystem attached(folder.filePath(QStringLiteral("small.img")),
                                               folder.filePath(QStringLiteral("mounted")),
                                               qint64{16} << 20);
    // Without a way to attach a small file system the case cannot be staged, so it is skipped
    // rather than failed.
    if (!attached.failure().isEmpty()) {
        GTEST_SKIP() << "no small file system: " << attached.failure().toStdString();
    }
    const QString runtime = attached.mountPoint() + QStringLiteral("/Runtime");
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), userId, groupId), 0);
    // The store writes through this descriptor with the user's identity, so the blocks kept for
    // root are not available to it.
    const core::FolderDescriptor runtimeFolder = core::FolderDescriptor::open(runtime, userId)
                                                     .withRightsOf(core::UserIdentity::of(userId));
    // No free space kept of the store's own: the blob is refused before it is begun when what
    // users may use cannot hold it, else by the kernel as the user's write.
    const ContentStore store(
        runtimeFolder, QStringLiteral("content"), std::make_shared<core::FreeSpaceLedger>(0));

    // Root fills what the user may use, but for 64 KiB.
    struct statvfs space
    {};
    ASSERT_EQ(::statvfs(QFile::encodeName(runtime).constData(), &space), 0);
    const qint64 room = qint64{64} << 10;
    // f_bavail counts only the blocks a non-root user may take, so the filler leaves exactly room
    // bytes of them. For example, 14 MiB available less 64 KiB gives a filler of 14 MiB minus
    // 65536 bytes.
    const qint64 filler = static_cast<qint64>(space.f_bavail * space.f_bsize) - room;
    ASSERT_GT(filler, 0);
    {
        QFile fill(attached.mountPoint() + QStringLiteral("/filler"));
        ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
        // posix_fallocate reserves real blocks without writing data, and fsync makes the next
        // statvfs count them.
        ASSERT_EQ(::posix_fallocate(fill.handle(), 0, filler), 0);
        ASSERT_EQ(::fsync(fill.handle()), 0);
    }
    ASSERT_EQ(::statvfs(QFile::encodeName(runtime).constData(), &space), 0);
    // Root's reserve must exceed the user's room by more than 256 KiB. The larger case then fits
    // what root could still write but not what the user could, so its refusal shows the reserve
    // was left alone.
    ASSERT_GT(space.f_bfree * space.f_bsize, space.f_bavail * space.f_bsize + (qint64{256} << 10))
        << "the file system keeps no blocks for root";

    const QByteArray bytes(GetParam().blobSize, 'b');
    const core::Digest digest = core::Digest::of(bytes);
    if (GetParam().written) {
        testing::runSync(store.write(digest, bytes, QStringLiteral("blob")));
        EXPECT_EQ(store.read(digest), bytes);
        return;
    }
    EXPECT_THROW(testing::runSync(store.write(digest, bytes, QStringLiteral("blob"))), core::Error);
    EXPECT_FALSE(store.has(digest));
    // A refused write may leave neither a partial ingest file nor a finished blob.
    EXPECT_EQ(QDir(runtime + QStringLiteral("/content/ingest"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());
    EXPECT_EQ(QDir(runtime + QStringLiteral("/content/blobs/sha256"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());
}

// 16 KiB fits the 64 KiB room; 256 KiB exceeds it but stays inside root's reserve.
INSTANTIATE_TEST_SUITE_P(Cases,
                         StoreOwnershipFullTest,
                         ::testing::Values(FullStoreCase{"WithinTheUsersRoom", 16 << 10, true},
                                           FullStoreCase{
                                               "IntoTheBlocksKeptForRoot", 256 << 10, false}),
                         testing::CaseName());

} // namespace tavolen::containers
