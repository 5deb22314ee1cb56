/*
 * Checks ContentStore, which keeps blobs under blobs/sha256/<hex digest> and builds each one in a
 * file under ingest first. Bytes go through a writer made for one digest and expected size. Only a
 * commit whose bytes match both the size and the digest moves the file into blobs, read-only. A
 * writer that overruns fails at once. One that falls short fails at commit. One that is dropped
 * leaves nothing. Opening a store removes old ingest files and keeps recent ones, and a free-space
 * ledger can refuse a blob before it is begun.
 */
#include "containers/ContentStore.h"

#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <limits>

namespace tavolen::containers {

namespace {

// Each test gets its own temporary folder, and the store lives in its "content" subfolder. blobs()
// and ingest() list what is on disk, so tests can check leftovers independently of the store's own
// view.
class ContentStoreTest : public ::testing::Test
{
protected:
    [[nodiscard]] QString root() const { return m_folder.filePath(QStringLiteral("content")); }
    [[nodiscard]] QStringList blobs() const
    {
        return QDir(root() + QStringLiteral("/blobs/sha256")).entryList(QDir::Files);
    }
    [[nodiscard]] QStringList ingest() const
    {
        // Hidden files are listed too, so a partial file with a dot name would still count as a
        // leftover.
        return QDir(root() + QStringLiteral("/ingest")).entryList(QDir::Files | QDir::Hidden);
    }

    testing::TemporaryFolder m_folder;
};

} // namespace

TEST_F(ContentStoreTest, StoresVerifiedBlobsReadOnlyByDigest)
{
    const ContentStore store(root());
    const QByteArray bytes = "layer bytes";
    const core::Digest digest = core::Digest::of(bytes);
    EXPECT_FALSE(store.has(digest));
    // Asking the size of a missing blob throws BlobNotFoundError rather than returning zero.
    EXPECT_THROW((void)store.size(digest), BlobNotFoundError);

    testing::runSync(store.write(digest, bytes, QStringLiteral("blob")));
    EXPECT_TRUE(store.has(digest));
    EXPECT_EQ(store.path(digest), root() + QStringLiteral("/blobs/sha256/") + digest.hex());
    EXPECT_EQ(store.read(digest), bytes);
    EXPECT_EQ(store.size(digest), bytes.size());
    // A committed blob cannot be written by its owner, so no later writer can change verified
    // content in place.
    EXPECT_FALSE(QFileInfo(store.path(digest)).permissions() & QFile::WriteOwner);
    EXPECT_TRUE(ingest().isEmpty());

    store.remove(digest);
    EXPECT_FALSE(store.has(digest));
    // Removing a blob that is already gone is not an error.
    EXPECT_NO_THROW(store.remove(digest));
}

TEST_F(ContentStoreTest, ContentThatFailsVerificationNeverBecomesVisible)
{
    const ContentStore store(root());
    const core::Digest digest = core::Digest::of("the real content");

    // Other bytes of the same length.
    EXPECT_THROW(testing::runSync(store.write(digest, "the fake content", QStringLiteral("blob"))),
                 core::DigestMismatchError);
    // Too few bytes: refused at commit.
    {
        // 16 is the length of "the real content". Writing only its first 8 bytes passes every
        // write, and the shortfall shows only at commit.
        const auto writer = store.writer(digest, 16, QStringLiteral("blob"));
        writer->write("the real");
        EXPECT_THROW(testing::runSync(writer->commit()), core::DigestMismatchError);
    }
    // Too many bytes: refused as they arrive, before they reach the disk.
    {
        // With 4 bytes announced, the 16-byte write overruns and is refused there. The error text
        // starts with the label given to writer.
        const auto writer = store.writer(digest, 4, QStringLiteral("layer x of y"));
        try {
            writer->write("the real content");
            FAIL() << "wrote more bytes than the blob has";
        } catch (const core::DigestMismatchError &error) {
            EXPECT_TRUE(error.description().startsWith(QStringLiteral("The layer x of y failed "
                                                                      "verification")))
                << error.what();
        }
    }
    // A writer dropped before its commit leaves nothing behind.
    {
        // The writer is destroyed at the end of this block without commit; the checks below show
        // its ingest file went with it.
        const auto writer = store.writer(digest, 16, QStringLiteral("blob"));
        writer->write("the real");
    }
    EXPECT_TRUE(blobs().isEmpty());
    EXPECT_TRUE(ingest().isEmpty());
}

// A blob is not begun when it would leave less free than the store keeps.
TEST_F(ContentStoreTest, ABlobThatWouldLeaveLessFreeThanIsKeptIsNotBegun)
{
    // A ledger made with the largest quint64, so any blob, however small, would leave less free
    // than it keeps.
    const ContentStore store(
        root(), std::make_shared<core::FreeSpaceLedger>(std::numeric_limits<quint64>::max()));
    const QByteArray bytes = "layer bytes";
    const core::Digest digest = core::Digest::of(bytes);

    try {
        (void)store.writer(digest, bytes.size(), QStringLiteral("layer x of y"));
        ADD_FAILURE() << "the blob was begun";
    } catch (const core::NoSpaceError &error) {
        // 11 is the size of "layer bytes". The message names the ingest folder's file system,
        // where the blob would have been built.
        EXPECT_TRUE(error.description().startsWith(
            QStringLiteral("The layer x of y needs 11 bytes on the file system of %1/ingest, ")
                .arg(root())))
            << error.what();
    }
    // write goes through the same check and fails the same way, without starting an ingest file.
    EXPECT_THROW(testing::runSync(store.write(digest, bytes, QStringLiteral("blob"))),
                 core::NoSpaceError);
    EXPECT_TRUE(ingest().isEmpty());
    EXPECT_FALSE(store.has(digest));
}

TEST_F(ContentStoreTest, ConcurrentWritersOfOneBlobAreSafe)
{
    // Two stores over the same folder, as two pulls of one image would have, plus a writer
    // whose download is corrupt: the good blob ends up whole and the bad one nowhere.
    const ContentStore first(root());
    const ContentStore second(root());
    QByteArray bytes(qsizetype{1024} * 1024, 'x');
    // One changed byte keeps the megabyte from being a single repeated character.
    bytes[17] = 'y';
    const core::Digest digest = core::Digest::of(bytes);
    const auto a = first.writer(digest, bytes.size(), QStringLiteral("blob"));
    const auto b = second.writer(digest, bytes.size(), QStringLiteral("blob"));
    const auto corrupt = second.writer(digest, bytes.size(), QStringLiteral("blob"));
    const qsizetype half = bytes.size() / 2;
    a->write(QByteArrayView(bytes).first(half));
    b->write(QByteArrayView(bytes).first(half));
    corrupt->write(QByteArray(half, 'z'));
    // Each writer has its own ingest file, even two writers from one store, so partial bytes from
    // concurrent pulls never mix.
    EXPECT_EQ(ingest().size(), 3);
    a->write(QByteArrayView(bytes).sliced(half));
    testing::runSync(a->commit());
    b->write(QByteArrayView(bytes).sliced(half));
    corrupt->write(QByteArrayView(bytes).sliced(half));
    // The corrupt writer fails even though a good blob of that digest is already committed, and
    // its bytes do not replace it.
    EXPECT_THROW(testing::runSync(corrupt->commit()), core::DigestMismatchError);
    // Committing a second good copy after the first one already exists succeeds and leaves one
    // blob.
    testing::runSync(b->commit());

    EXPECT_EQ(blobs(), QStringList{digest.hex()});
    EXPECT_EQ(first.read(digest), bytes);
    EXPECT_TRUE(ingest().isEmpty());
}

TEST_F(ContentStoreTest, OpeningRemovesOnlyStaleIngestFiles)
{
    (void)ContentStore(root());
    const QString stale = m_folder.write(QStringLiteral("content/ingest/aaa.123456"), "partial");
    const QString fresh = m_folder.write(QStringLiteral("content/ingest/bbb.123456"), "partial");
    QFile file(stale);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Backdated by two days so this file counts as stale; the other keeps its fresh modification
    // time.
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-2),
                                 QFileDevice::FileModificationTime));
    file.close();

    (void)ContentStore(root());
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(fresh));
}

} // namespace tavolen::containers
