#include "core/Files.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::core {

FileError::FileError(QString path, const QString &reason)
    : Error(QStringLiteral("%1: %2").arg(path, reason))
    , m_path(std::move(path))
{}

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes all bytes to fd, retrying short writes; returns 0 or the errno of the failure.
int writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        left -= written;
    }
    return 0;
}

} // namespace

void writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder)) {
        throw FileError(folder, QStringLiteral("The folder could not be created."));
    }
    if (info.isDir()) {
        throw FileError(path, QStringLiteral("Is a folder, not a file."));
    }
    // A temporary file in the same folder, written and synced whole, then renamed over the target.
    QByteArray temporary = QFile::encodeName(folder + QStringLiteral("/.") + info.fileName()
                                             + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throw FileError(path, systemReason(errno));
    }
    int failure = writeAll(fd, bytes);
    if (failure == 0) {
        // Keep the mode of the file being replaced; new files get the usual 0644.
        struct stat previous
        {};
        const mode_t mode = ::stat(QFile::encodeName(path).constData(), &previous) == 0
                                ? (previous.st_mode & 07777)
                                : 0644;
        if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
            failure = errno;
        }
    }
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.constData());
        throw FileError(path, systemReason(failure));
    }
    const int folderFd
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (QFileInfo(path).isDir()) {
        throw FileError(path, QStringLiteral("Is a folder, not a file."));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileError(path, file.errorString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw FileError(path, file.errorString());
    }
    return bytes;
}

QByteArray readRegularFile(const QString &path, qint64 largestSize)
{
    // Non-blocking, so that a pipe put in the file's place cannot hold the open.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw FileError(path,
                        error == ELOOP ? QStringLiteral("Is a symbolic link, not a regular file.")
                                       : systemReason(error));
    }
    struct stat info
    {};
    QString failure;
    QByteArray bytes;
    if (::fstat(fd, &info) != 0) {
        failure = systemReason(errno);
    } else if (!S_ISREG(info.st_mode)) {
        failure = QStringLiteral("Is not a regular file.");
    } else {
        // One byte more than allowed shows a file that grew past the bound after fstat.
        bytes.resize(std::min<qint64>(info.st_size, largestSize) + 1);
        qsizetype filled = 0;
        for (;;) {
            if (filled == bytes.size()) {
                if (filled > largestSize) {
                    break;
                }
                bytes.resize(std::min<qint64>(bytes.size() * 2, largestSize + 1));
            }
            const ssize_t got
                = ::read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                failure = systemReason(errno);
                break;
            }
            if (got == 0) {
                break;
            }
            filled += got;
        }
        if (failure.isEmpty() && filled > largestSize) {
            failure = QStringLiteral("Is larger than %1 bytes.").arg(largestSize);
        }
        bytes.truncate(filled);
    }
    ::close(fd);
    if (!failure.isEmpty()) {
        throw FileError(path, failure);
    }
    return bytes;
}

void matchOwner(const QString &path, const QString &reference)
{
    if (geteuid() != 0) {
        return;
    }
    struct stat owner
    {};
    const QByteArray referencePath = QFile::encodeName(reference);
    if (stat(referencePath.constData(), &owner) != 0) {
        throw FileError(reference, systemReason(errno));
    }
    const QByteArray target = QFile::encodeName(path);
    if (lchown(target.constData(), owner.st_uid, owner.st_gid) != 0) {
        throw FileError(path, systemReason(errno));
    }
}

} // namespace tavolen::core
