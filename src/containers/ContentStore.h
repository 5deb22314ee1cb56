#pragma once

#include "core/Digest.h"
#include "core/Error.h"
#include "core/FileDescriptor.h"
#include "core/FolderDescriptor.h"
#include "core/FreeSpaceLedger.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tavolen::core {
class ReplacementFile;
} // namespace tavolen::core

namespace tavolen::containers {

// A blob that the content store does not hold.
class BlobNotFoundError : public core::Error
{
public:
    BlobNotFoundError(const core::Digest &digest, const QString &storeRoot);

    [[nodiscard]] const core::Digest &digest() const noexcept { return m_digest; }

private:
    core::Digest m_digest;
};

class ContentWriter;

// Content-addressed blobs (manifests, configurations, layers) in a folder:
//   <root>/blobs/sha256/<hex>   committed blobs, read-only
//   <root>/ingest/              blobs being written
// A blob is written into the ingest area, checked against its size and digest, flushed to disk
// and only then renamed into place, so a blob that fails the check never becomes visible and two
// writers of the same blob (two pulls of one image) are safe. Folders and files the store creates
// belong to the owner of the folder that holds the store, also when the service runs as root;
// its folders are held open and everything in them is reached through them, never through a
// symbolic link. No blob is begun that the user's free space ledger refuses (core::FreeSpaceLedger:
// the margin kept free). The store is a value: copies share the folders and the ledger.
class ContentStore
{
public:
    // Opens the store, creating its folders when missing, and removes ingest files left behind
    // more than a day ago by an interrupted write. Throws core::FileError.
    // `freeSpace` none: a ledger of its own that keeps core::FreeSpace::defaultKeptBytes free.
    explicit ContentStore(const QString &root,
                          std::shared_ptr<core::FreeSpaceLedger> freeSpace = {});
    // The same for the store `name` in the folder `parent`.
    ContentStore(const core::FolderDescriptor &parent,
                 const QString &name,
                 std::shared_ptr<core::FreeSpaceLedger> freeSpace = {});
    // What stays free is the ledger's: a number of bytes here (a 0 would be an empty ledger) does
    // not compile.
    ContentStore(const QString &root, quint64 keptFreeBytes) = delete;
    ContentStore(const core::FolderDescriptor &parent, const QString &name, quint64 keptFreeBytes)
        = delete;

    [[nodiscard]] const QString &root() const noexcept { return m_root; }
    // The ledger every blob is asked of.
    [[nodiscard]] const std::shared_ptr<core::FreeSpaceLedger> &freeSpace() const noexcept
    {
        return m_freeSpace;
    }
    // Where the blob is, or would be once written.
    [[nodiscard]] QString path(const core::Digest &digest) const;
    [[nodiscard]] bool has(const core::Digest &digest) const;
    // Throws BlobNotFoundError.
    [[nodiscard]] qint64 size(const core::Digest &digest) const;
    // Reads a whole blob of at most `maximumReadSize` bytes; meant for manifests and
    // configurations. Throws BlobNotFoundError or core::FileError.
    [[nodiscard]] QByteArray read(const core::Digest &digest) const;
    // Opens a blob for reading; only the store owner's own regular file with one name counts
    // (core::FolderDescriptor::openToRead). Throws BlobNotFoundError or core::FileError.
    [[nodiscard]] core::FileDescriptor open(const core::Digest &digest) const;
    // Removes a blob; a missing blob is fine. Throws core::FileError.
    void remove(const core::Digest &digest) const;

    // Throws core::NoSpaceError, naming `subject` ("image docker.io/library/php:8.4"), unless
    // the ledger has room for blobs of `bytes` more.
    void requireRoom(quint64 bytes, const QString &subject) const;

    // Starts writing the blob of `size` bytes named by `digest`; `subject` names it in errors
    // ("layer sha256:… of docker.io/library/php:8.4"). Throws core::NoSpaceError (see
    // requireRoom(); nothing is begun), core::FileError.
    [[nodiscard]] std::unique_ptr<ContentWriter>
    writer(const core::Digest &digest, qint64 size, const QString &subject) const;

    // Writes a small blob whole: checked, flushed and renamed like any other.
    // Throws core::DigestMismatchError or core::FileError.
    QCoro::Task<void> write(core::Digest digest, QByteArray bytes, QString subject) const;

    static constexpr qint64 maximumReadSize = qint64{16} * 1024 * 1024;

private:
    QString m_root;
    core::FolderDescriptor m_blobs;
    core::FolderDescriptor m_ingest;
    std::shared_ptr<core::FreeSpaceLedger> m_freeSpace;
};

// One blob being written into a content store. Bytes are hashed as they come; commit() checks
// them and moves the file into place. Destroying an uncommitted writer removes its file.
class ContentWriter
{
public:
    ContentWriter(const ContentWriter &) = delete;
    ContentWriter &operator=(const ContentWriter &) = delete;
    ~ContentWriter();

    // Throws core::DigestMismatchError as soon as more bytes arrive than the blob has,
    // core::FileError when the disk refuses them.
    void write(QByteArrayView bytes);
    [[nodiscard]] qint64 written() const noexcept { return m_written; }

    // Checks the size and digest, flushes the file to disk (off this thread) and renames it into
    // place. On a mismatch the file is removed and core::DigestMismatchError thrown. The writer
    // must stay alive until the task finishes.
    QCoro::Task<void> commit();

private:
    friend class ContentStore;
    ContentWriter(std::unique_ptr<core::ReplacementFile> file,
                  QString target,
                  core::Digest expected,
                  qint64 expectedSize,
                  QString subject);

    void discard();

    // Empty once discarded.
    std::unique_ptr<core::ReplacementFile> m_file;
    QString m_target;
    core::Digest m_expected;
    qint64 m_expectedSize;
    QString m_subject;
    core::DigestHasher m_hasher;
    qint64 m_written = 0;
    bool m_committed = false;
};

} // namespace tavolen::containers
