#include "containers/ContentStore.h"

#include "core/Files.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void makeFolder(const QString &path, const QString &ownerReference)
{
    if (!QDir().mkpath(path)) {
        throw core::FileError(path, QStringLiteral("The folder could not be created."));
    }
    core::matchOwner(path, ownerReference);
}

void syncFolder(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QString ingestFolder(const QString &root)
{
    return root + QStringLiteral("/ingest");
}

} // namespace

ContentStore::ContentStore(const QString &root)
    : m_root(QDir::cleanPath(QFileInfo(root).absoluteFilePath()))
    , m_ownerReference(QFileInfo(m_root).absolutePath())
{
    makeFolder(m_root, m_ownerReference);
    makeFolder(m_root + QStringLiteral("/blobs"), m_ownerReference);
    makeFolder(m_root + QStringLiteral("/blobs/sha256"), m_ownerReference);
    makeFolder(ingestFolder(m_root), m_ownerReference);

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
        throw core::FileError(path(digest), systemReason(errno));
    }
}

std::unique_ptr<ContentWriter>
ContentStore::writer(const Digest &digest, qint64 size, const QString &subject) const
{
    QByteArray temporary
        = QFile::encodeName(ingestFolder(m_root) + QLatin1Char('/') + digest.hex()) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throw core::FileError(ingestFolder(m_root), systemReason(errno));
    }
    // The writer owns the file from here on and removes it on every failure.
    std::unique_ptr<ContentWriter> result(
        new ContentWriter(temporary, fd, path(digest), digest, size, subject));
    core::matchOwner(QFile::decodeName(temporary), m_ownerReference);
    return result;
}

QCoro::Task<void> ContentStore::write(Digest digest, QByteArray bytes, QString subject) const
{
    const std::unique_ptr<ContentWriter> blob = writer(digest, bytes.size(), subject);
    blob->write(bytes);
    co_await blob->commit();
}

ContentWriter::ContentWriter(QByteArray temporaryPath,
                             int fd,
                             QString target,
                             Digest expected,
                             qint64 expectedSize,
                             QString subject)
    : m_temporaryPath(std::move(temporaryPath))
    , m_fd(fd)
    , m_target(std::move(target))
    , m_expected(std::move(expected))
    , m_expectedSize(expectedSize)
    , m_subject(std::move(subject))
{}

ContentWriter::~ContentWriter()
{
    if (!m_committed) {
        discard();
    }
}

void ContentWriter::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Once only: mkostemp may hand the same name to a later writer.
    if (!m_temporaryPath.isEmpty()) {
        ::unlink(m_temporaryPath.constData());
        m_temporaryPath.clear();
    }
}

void ContentWriter::write(QByteArrayView bytes)
{
    if (m_fd < 0) {
        throw core::FileError(m_target, QStringLiteral("The blob is no longer open for writing."));
    }
    if (bytes.size() > m_expectedSize - m_written) {
        discard();
        throw DigestMismatchError(
            m_subject, QStringLiteral("%1 bytes").arg(m_expectedSize), QStringLiteral("more"));
    }
    m_hasher.addData(bytes);
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t count = ::write(m_fd, data, static_cast<size_t>(left));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int failure = errno;
            const QString path = QFile::decodeName(m_temporaryPath);
            discard();
            throw core::FileError(path, systemReason(failure));
        }
        data += count;
        left -= count;
    }
    m_written += bytes.size();
}

QCoro::Task<void> ContentWriter::commit()
{
    if (m_committed) {
        co_return;
    }
    if (m_fd < 0) {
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
    // Flushing a large layer can take a while: do it off the event loop, with copies only.
    const int fd = std::exchange(m_fd, -1);
    const QByteArray temporary = m_temporaryPath;
    const QByteArray target = QFile::encodeName(m_target);
    const auto finish = [fd, temporary, target]() -> int {
        int failure = 0;
        if (::fchmod(fd, 0444) != 0 || ::fsync(fd) != 0) {
            failure = errno;
        }
        if (::close(fd) != 0 && failure == 0) {
            failure = errno;
        }
        // Renaming over a blob another writer committed meanwhile is harmless: same bytes.
        if (failure == 0 && ::rename(temporary.constData(), target.constData()) != 0) {
            failure = errno;
        }
        if (failure == 0) {
            syncFolder(QFile::encodeName(QFileInfo(QFile::decodeName(target)).absolutePath()));
        }
        return failure;
    };
    const int failure = co_await QtConcurrent::run(finish);
    if (failure != 0) {
        discard();
        throw core::FileError(m_target, systemReason(failure));
    }
    m_committed = true;
}

} // namespace tavolen::containers
