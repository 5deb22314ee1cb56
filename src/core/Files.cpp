#include "core/Files.h"

#include "core/FileDescriptor.h"
#include "core/FolderDescriptor.h"
#include "core/ReplacementFile.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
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

} // namespace

void writeFileAtomically(const QString &path,
                         const QByteArray &bytes,
                         const QString &ownerReference)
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
    ReplacementFile file(path);
    file.write(bytes);
    if (!ownerReference.isEmpty()) {
        file.matchOwner(ownerReference);
    }
    // Keep the mode of the file being replaced; new files get the usual 0644.
    struct stat previous
    {};
    file.commit(::stat(QFile::encodeName(path).constData(), &previous) == 0
                    ? (previous.st_mode & 07777)
                    : 0644);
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

namespace {

QString notAFolder(int error)
{
    return error == ELOOP ? QStringLiteral("Is a symbolic link, not a folder.")
                          : systemReason(error == EEXIST ? ENOTDIR : error);
}

// Opens a folder that may not be a symbolic link.
FileDescriptor openFolder(int parent, const QByteArray &name)
{
    return FileDescriptor(
        ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

void makeOwnedFolders(const QString &base, const QString &path, mode_t mode)
{
    const QString top = QDir::cleanPath(QDir(base).absolutePath());
    const QString wanted = QDir::cleanPath(QDir(path).absolutePath());
    const QString prefix = top.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/');
    if (wanted != top && !wanted.startsWith(prefix)) {
        throw FileError(path, QStringLiteral("Is not inside %1.").arg(top));
    }
    FileDescriptor folder = openFolder(AT_FDCWD, QFile::encodeName(top));
    if (!folder.valid()) {
        throw FileError(top, notAFolder(errno));
    }
    struct stat owner
    {};
    if (::fstat(folder.get(), &owner) != 0) {
        throw FileError(top, systemReason(errno));
    }
    const bool giveAway = ::geteuid() == 0;
    QString reached = top;
    const QStringList names = wanted.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        reached = reached.endsWith(QLatin1Char('/')) ? reached + name : reached + u'/' + name;
        const QByteArray encoded = QFile::encodeName(name);
        const bool created = ::mkdirat(folder.get(), encoded.constData(), mode) == 0;
        if (!created && errno != EEXIST) {
            throw FileError(reached, systemReason(errno));
        }
        // Opened by name without following a link: what was made, or what already stood there.
        FileDescriptor next = openFolder(folder.get(), encoded);
        if (!next.valid()) {
            throw FileError(reached, notAFolder(errno));
        }
        if (created && giveAway && ::fchown(next.get(), owner.st_uid, owner.st_gid) != 0) {
            throw FileError(reached, systemReason(errno));
        }
        folder = std::move(next);
    }
}

void removeTree(const QString &path)
{
    const QFileInfo item(path);
    const FileDescriptor parent(::open(QFile::encodeName(item.absolutePath()).constData(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.valid()) {
        if (errno == ENOENT) {
            return;
        }
        throw FileError(path, systemReason(errno));
    }
    if (const std::optional<QString> reason
        = removeTree(parent.get(), QFile::encodeName(item.fileName()))) {
        throw FileError(path, *reason);
    }
}

void makeOwnedFolders(const QString &path)
{
    QString base = QDir::cleanPath(QDir(path).absolutePath());
    while (!QFileInfo::exists(base) && base != QStringLiteral("/")) {
        base = QFileInfo(base).absolutePath();
    }
    makeOwnedFolders(base, path);
}

} // namespace tavolen::core
