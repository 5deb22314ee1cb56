/*
 * Keeps blobs addressed by digest. The constructor opens the blobs and ingest folders through a
 * parent folder descriptor and deletes stale ingest files; lookups then go through the held blobs
 * folder by hex digest. Writing follows writer(), then any number of write() calls, then commit().
 * writer() consults the shared free space ledger before creating a ReplacementFile in the ingest
 * area aimed at the blob's final name. write() hashes, appends and caps the byte count. commit()
 * checks the size and digest before committing the file read-only on a blocking-work thread. Any
 * failed check discards the file, after which the writer refuses further use.
 */
#include "containers/ContentStore.h"

#include "containers/BlockingWork.h"
#include "core/Files.h"
#include "core/ReplacementFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

BlobNotFoundError::BlobNotFoundError(const core::Digest &digest, const QString &storeRoot)
    : core::Error(QStringLiteral("The blob %1 is not in the content store at %2.")
                      .arg(digest.toString(), storeRoot))
    , m_digest(digest)
{}

namespace {

// Ingest files untouched for this long belong to a write that was interrupted.
constexpr qint64 staleIngestSeconds = qint64{24} * 60 * 60;

} // namespace

// cleanPath drops a trailing slash, so "/var/store/" gives the name "store". Without it,
// fileName() would return an empty name.
ContentStore::ContentStore(const QString &root, std::shared_ptr<core::FreeSpaceLedger> freeSpace)
    : ContentStore(core::FolderDescriptor::openParentOf(root),
                   QFileInfo(QDir::cleanPath(root)).fileName(),
                   std::move(freeSpace))
{}

// A null ledger is replaced with a default one, so m_freeSpace is never null when requireRoom()
// dereferences it.
ContentStore::ContentStore(const core::FolderDescriptor &parent,
                           const QString &name,
                           std::shared_ptr<core::FreeSpaceLedger> freeSpace)
    : m_root(parent.pathOf(name))
    , m_blobs(parent.makeFolders(name + QStringLiteral("/blobs/sha256")))
    , m_ingest(parent.makeFolders(name + QStringLiteral("/ingest")))
    , m_freeSpace(freeSpace ? std::move(freeSpace) : std::make_shared<core::FreeSpaceLedger>())
{
    // An ingest file whose modification time is more than 86400 seconds before now is removed. For
    // example, a file from 25 hours ago goes, while one from an hour ago stays.
    const qint64 staleBefore = QDateTime::currentSecsSinceEpoch() - staleIngestSeconds;
    for (const QByteArray &entry : m_ingest.entryNames()) {
        const QString leftover = QFile::decodeName(entry);
        const std::optional<struct stat> info = m_ingest.status(leftover);
        // Entries whose status cannot be read, and anything that is not a regular file, are left
        // untouched.
        if (info && S_ISREG(info->st_mode) && info->st_mtim.tv_sec < staleBefore) {
            try {
                m_ingest.remove(leftover);
            } catch (const core::FileError &) {
                // Tried again the next time the store is opened.
            }
        }
    }
}

QString ContentStore::path(const core::Digest &digest) const
{
    // This only composes a string. has(), size(), read() and open() go through the held m_blobs
    // descriptor, not through this path.
    return m_root + QStringLiteral("/blobs/sha256/") + digest.hex();
}

bool ContentStore::has(const core::Digest &digest) const
{
    return m_blobs.isFile(digest.hex());
}

qint64 ContentStore::size(const core::Digest &digest) const
{
    const std::optional<struct stat> info = m_blobs.status(digest.hex());
    // A directory or other non-regular entry under the blob's name counts as missing.
    if (!info || !S_ISREG(info->st_mode)) {
        throw BlobNotFoundError(digest, m_root);
    }
    return info->st_size;
}

QByteArray ContentStore::read(const core::Digest &digest) const
{
    std::optional<QByteArray> bytes = m_blobs.readFileIfPresent(digest.hex(), maximumReadSize);
    if (!bytes) {
        throw BlobNotFoundError(digest, m_root);
    }
    return *bytes;
}

core::FileDescriptor ContentStore::open(const core::Digest &digest) const
{
    // What is unpacked from it ends up in the user's container: only the owner's own blob.
    std::optional<core::FolderDescriptor::OpenedFile> opened = m_blobs.openToRead(digest.hex());
    if (!opened) {
        throw BlobNotFoundError(digest, m_root);
    }
    return std::move(opened->fd);
}

void ContentStore::remove(const core::Digest &digest) const
{
    m_blobs.remove(digest.hex());
}

void ContentStore::requireRoom(quint64 bytes, const QString &subject) const
{
    m_freeSpace->require(
        m_ingest.get(), m_ingest.path(), QStringLiteral("The %1").arg(subject), bytes);
}

std::unique_ptr<ContentWriter>
ContentStore::writer(const core::Digest &digest, qint64 size, const QString &subject) const
{
    // Before the file is made: a refused blob leaves nothing.
    requireRoom(quint64(std::max<qint64>(size, 0)), subject);
    auto file = std::make_unique<core::ReplacementFile>(
        m_blobs.anchoredPath(digest.hex()), m_ingest.anchoredPath(), m_blobs.rights());
    // The new file and its final path go to m_blobs.giveMade() before any byte is written. This
    // happens even for a blob that is later discarded.
    m_blobs.giveMade(file->descriptor(), path(digest));
    // The writer owns the file from here on and removes it on every failure.
    return std::unique_ptr<ContentWriter>(
        new ContentWriter(std::move(file), path(digest), digest, size, subject));
}

QCoro::Task<void> ContentStore::write(core::Digest digest, QByteArray bytes, QString subject) const
{
    // The unique_ptr holds the writer across the co_await, which keeps it alive until commit()
    // finishes.
    const std::unique_ptr<ContentWriter> blob = writer(digest, bytes.size(), subject);
    blob->write(bytes);
    co_await blob->commit();
}

ContentWriter::ContentWriter(std::unique_ptr<core::ReplacementFile> file,
                             QString target,
                             core::Digest expected,
                             qint64 expectedSize,
                             QString subject)
    : m_file(std::move(file))
    , m_target(std::move(target))
    , m_expected(std::move(expected))
    , m_expectedSize(expectedSize)
    , m_subject(std::move(subject))
{}

ContentWriter::~ContentWriter() = default;

void ContentWriter::discard()
{
    // Dropping the ReplacementFile is what removes the uncommitted file. m_file is null
    // afterwards, and write() and commit() test for that.
    m_file.reset();
}

void ContentWriter::write(QByteArrayView bytes)
{
    if (!m_file) {
        throw core::FileError(m_target, QStringLiteral("The blob is no longer open for writing."));
    }
    // Comparing against the remaining room avoids overflowing m_written + size. For example, with
    // 100 bytes expected and 90 written, a 20-byte chunk exceeds the remaining 10 and none of it
    // is written.
    if (bytes.size() > m_expectedSize - m_written) {
        discard();
        throw core::DigestMismatchError(
            m_subject, QStringLiteral("%1 bytes").arg(m_expectedSize), QStringLiteral("more"));
    }
    // Hashing before the write is harmless: if the write fails, the writer is discarded and the
    // hash is never used.
    m_hasher.addData(bytes);
    try {
        m_file->write(bytes);
    } catch (const core::FileError &) {
        discard();
        throw;
    }
    // m_written advances only after the file accepted the bytes.
    m_written += bytes.size();
}

QCoro::Task<void> ContentWriter::commit()
{
    // A second commit() after a successful one returns at once. After a discard, commit() throws
    // instead.
    if (m_committed) {
        co_return;
    }
    if (!m_file) {
        throw core::FileError(m_target, QStringLiteral("The blob is no longer open for writing."));
    }
    // A blob that is too short is caught here; for example, 90 written against 100 expected.
    if (m_written != m_expectedSize) {
        discard();
        throw core::DigestMismatchError(m_subject,
                                        QStringLiteral("%1 bytes").arg(m_expectedSize),
                                        QStringLiteral("%1 bytes").arg(m_written));
    }
    const core::Digest actual = m_hasher.result();
    if (actual != m_expected) {
        discard();
        throw core::DigestMismatchError(m_subject, m_expected.toString(), actual.toString());
    }
    // Flushing a large layer can take a while: do it off the event loop. Renaming over a blob
    // another writer committed meanwhile is harmless: same bytes.
    core::ReplacementFile *const file = m_file.get();
    // The lambda captures a raw pointer, so ownership stays with the writer. m_committed is set
    // only after the blocking commit returns. If that commit throws, the flag stays false and
    // m_file stays set, so a later commit() runs it again.
    auto finish = [file] { file->commit(0444); };
    co_await detail::runBlocking(std::move(finish));
    m_committed = true;
}

} // namespace tavolen::containers
