#include "containers/ContentStore.h"

#include "containers/BlockingWork.h"
#include "core/Files.h"
#include "core/ReplacementFile.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

namespace tavolen::containers {

BlobNotFoundError::BlobNotFoundError(const Digest &digest, const QString &storeRoot)
    : core::Error(QStringLiteral("The blob %1 is not in the content store at %2.")
                      .arg(digest.toString(), storeRoot))
    , m_digest(digest)
{}

namespace {

// Ingest files untouched for this long belong to a write that was interrupted.
constexpr qint64 staleIngestSeconds = qint64{24} * 60 * 60;

QString ingestFolder(const QString &root)
{
    return root + QStringLiteral("/ingest");
}

} // namespace

ContentStore::ContentStore(const QString &root)
    : m_root(QDir::cleanPath(QFileInfo(root).absoluteFilePath()))
    , m_ownerReference(QFileInfo(m_root).absolutePath())
{
    core::makeOwnedFolders(m_ownerReference, m_root + QStringLiteral("/blobs/sha256"));
    core::makeOwnedFolders(m_ownerReference, ingestFolder(m_root));

    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-staleIngestSeconds);
    QDirIterator leftovers(ingestFolder(m_root), QDir::Files | QDir::Hidden | QDir::System);
    while (leftovers.hasNext()) {
        const QFileInfo info(leftovers.next());
        if (info.lastModified() < staleBefore) {
            QFile::remove(info.filePath());
        }
    }
}

QString ContentStore::path(const Digest &digest) const
{
    return m_root + QStringLiteral("/blobs/sha256/") + digest.hex();
}

bool ContentStore::has(const Digest &digest) const
{
    return QFileInfo(path(digest)).isFile();
}

qint64 ContentStore::size(const Digest &digest) const
{
    const QFileInfo info(path(digest));
    if (!info.isFile()) {
        throw BlobNotFoundError(digest, m_root);
    }
    return info.size();
}

QByteArray ContentStore::read(const Digest &digest) const
{
    if (!has(digest)) {
        throw BlobNotFoundError(digest, m_root);
    }
    return core::readFile(path(digest));
}

void ContentStore::remove(const Digest &digest) const
{
    const QByteArray target = QFile::encodeName(path(digest));
    if (::unlink(target.constData()) != 0 && errno != ENOENT) {
        throw core::FileError(path(digest), core::systemReason(errno));
    }
}

std::unique_ptr<ContentWriter>
ContentStore::writer(const Digest &digest, qint64 size, const QString &subject) const
{
    auto file = std::make_unique<core::ReplacementFile>(path(digest), ingestFolder(m_root));
    file->matchOwner(m_ownerReference);
    // The writer owns the file from here on and removes it on every failure.
    return std::unique_ptr<ContentWriter>(
        new ContentWriter(std::move(file), digest, size, subject));
}

QCoro::Task<void> ContentStore::write(Digest digest, QByteArray bytes, QString subject) const
{
    const std::unique_ptr<ContentWriter> blob = writer(digest, bytes.size(), subject);
    blob->write(bytes);
    co_await blob->commit();
}

ContentWriter::ContentWriter(std::unique_ptr<core::ReplacementFile> file,
                             Digest expected,
                             qint64 expectedSize,
                             QString subject)
    : m_file(std::move(file))
    , m_target(m_file->target())
    , m_expected(std::move(expected))
    , m_expectedSize(expectedSize)
    , m_subject(std::move(subject))
{}

ContentWriter::~ContentWriter() = default;

void ContentWriter::discard()
{
    m_file.reset();
}

void ContentWriter::write(QByteArrayView bytes)
{
    if (!m_file) {
        throw core::FileError(m_target, QStringLiteral("The blob is no longer open for writing."));
    }
    if (bytes.size() > m_expectedSize - m_written) {
        discard();
        throw DigestMismatchError(
            m_subject, QStringLiteral("%1 bytes").arg(m_expectedSize), QStringLiteral("more"));
    }
    m_hasher.addData(bytes);
    try {
        m_file->write(bytes);
    } catch (const core::FileError &) {
        discard();
        throw;
    }
    m_written += bytes.size();
}

QCoro::Task<void> ContentWriter::commit()
{
    if (m_committed) {
        co_return;
    }
    if (!m_file) {
        throw core::FileError(m_target, QStringLiteral("The blob is no longer open for writing."));
    }
    if (m_written != m_expectedSize) {
        discard();
        throw DigestMismatchError(m_subject,
                                  QStringLiteral("%1 bytes").arg(m_expectedSize),
                                  QStringLiteral("%1 bytes").arg(m_written));
    }
    const Digest actual = m_hasher.result();
    if (actual != m_expected) {
        discard();
        throw DigestMismatchError(m_subject, m_expected.toString(), actual.toString());
    }
    // Flushing a large layer can take a while: do it off the event loop. Renaming over a blob
    // another writer committed meanwhile is harmless: same bytes.
    core::ReplacementFile *const file = m_file.get();
    auto finish = [file] { file->commit(0444); };
    co_await detail::runBlocking(std::move(finish));
    m_committed = true;
}

} // namespace tavolen::containers
