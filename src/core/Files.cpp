#include "core/Files.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the folder open as `folder` is still the file open as `fd`.
bool stillNamed(int folder, const QByteArray &name, int fd)
{
    struct stat open
    {};
    struct stat named
    {};
    return ::fstat(fd, &open) == 0
           && ::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
           && sameFile(open, named);
}

// The temporary files of atomic writes of `fileName`: "." + fileName + "." + six characters.
bool isTemporaryOf(const QString &entry, const QString &fileName)
{
    constexpr qsizetype uniquePart = 6;
    return entry.size() == fileName.size() + 2 + uniquePart
           && entry.startsWith(QLatin1Char('.') + fileName + QLatin1Char('.'));
}

// Removes the temporary files that writes of `fileName` left in `folder` when they were killed
// midway. A write in progress holds a lock on its temporary file, which keeps it. Best effort.
void removeStaleTemporaries(const QString &folder, const QString &fileName)
{
    const int folderFd
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        return;
    }
    const QStringList entries
        = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &entry : entries) {
        if (!isTemporaryOf(entry, fileName)) {
            continue;
        }
        const QByteArray name = QFile::encodeName(entry);
        const int fd = ::openat(
            folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info
        {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && stillNamed(folderFd, name, fd)) {
            ::unlinkat(folderFd, name.constData(), 0);
        }
        ::close(fd);
    }
    ::close(folderFd);
}

// Makes the temporary file of a write of `path` in `folder` and locks it, so that no other write
// takes it for a stale one. Returns its descriptor; `temporary` receives its path.
int makeLockedTemporary(const QString &path, const QString &folder, QByteArray &temporary)
{
    const QString fileName = QFileInfo(path).fileName();
    // Another write may remove a new file in the instant before it is locked; then it takes
    // another name.
    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        temporary = QFile::encodeName(folder + QStringLiteral("/.") + fileName
                                      + QStringLiteral(".XXXXXX"));
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            throw FileError(path, systemReason(errno));
        }
        if (::flock(fd, LOCK_EX) != 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.constData());
            throw FileError(path, systemReason(error));
        }
        struct stat open
        {};
        struct stat named
        {};
        if (::fstat(fd, &open) == 0 && ::lstat(temporary.constData(), &named) == 0
            && sameFile(open, named)) {
            return fd;
        }
        ::close(fd);
    }
    throw FileError(path, QStringLiteral("The temporary file was removed while it was written."));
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
    removeStaleTemporaries(folder, info.fileName());
    // A temporary file in the same folder, written and synced whole, then renamed over the target.
    QByteArray temporary;
    const int fd = makeLockedTemporary(path, folder, temporary);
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
    // Renamed while still open and locked, so that no other write takes it for a stale one.
    if (failure == 0 && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.constData());
    }
    ::close(fd); // what it wrote is on disk already
    if (failure != 0) {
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
    // Opened without blocking: a FIFO in a file's place would wait for a writer for ever.
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw FileError(path, systemReason(errno));
    }
    struct stat info
    {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError(path, systemReason(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw FileError(path,
                        S_ISDIR(info.st_mode) ? QStringLiteral("Is a folder, not a file.")
                                              : QStringLiteral("Not a regular file."));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw FileError(path, file.errorString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw FileError(path, file.errorString());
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
