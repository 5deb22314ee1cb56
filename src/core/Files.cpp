#include "core/Files.h"

#include "core/FileDescriptor.h"
#include "core/FolderDescriptor.h"
#include "core/ReplacementFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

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
    const FileDescriptor folderFd(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.valid()) {
        return;
    }
    const QStringList entries
        = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &entry : entries) {
        if (!isTemporaryOf(entry, fileName)) {
            continue;
        }
        const QByteArray name = QFile::encodeName(entry);
        const FileDescriptor fd(
            ::openat(folderFd.get(),
                     name.constData(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid()) {
            continue;
        }
        struct stat info
        {};
        if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)
            && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0
            && stillNamed(folderFd.get(), name, fd.get())) {
            ::unlinkat(folderFd.get(), name.constData(), 0);
        }
    }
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

FileDescriptor openLocked(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    for (;;) {
        FileDescriptor file(::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!file.valid()) {
            throw FileError(path, systemReason(errno));
        }
        while (::flock(file.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw FileError(path, systemReason(errno));
            }
        }
        struct stat opened
        {};
        struct stat current
        {};
        if (::fstat(file.get(), &opened) != 0) {
            throw FileError(path, systemReason(errno));
        }
        if (::stat(name.constData(), &current) == 0 && current.st_dev == opened.st_dev
            && current.st_ino == opened.st_ino) {
            if (!S_ISREG(opened.st_mode)) {
                throw FileError(path, QStringLiteral("Not a regular file."));
            }
            return file;
        }
    }
}

bool isOwnImage(const struct stat &status)
{
    // Exactly as the images this process makes are: anything else root left in a user's folder
    // (a 0644 file from a command run with sudo, say) was not made to be mounted.
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
           && (status.st_mode & 07777) == 0600 && status.st_nlink <= 1;
}

std::optional<QString> foreignFileSystem(int fd)
{
    // Local file systems whose owners and modes only the kernel, and root, can set.
    constexpr std::array<__fsword_t, 8> local{
        0xEF53,     // ext2, ext3, ext4
        0x58465342, // XFS
        0x9123683E, // Btrfs
        0xF2F52010, // F2FS
        0x2FC12FC1, // ZFS
        0xCA451A4E, // bcachefs
        0x01021994, // tmpfs
        0x794C7630, // overlayfs, which root alone mounts where root can see it
    };
    struct statfs info
    {};
    if (::fstatfs(fd, &info) != 0) {
        return QStringLiteral("its file system cannot be read (%1)").arg(systemReason(errno));
    }
    if (std::find(local.begin(), local.end(), info.f_type) != local.end()) {
        return std::nullopt;
    }
    const auto type = static_cast<quint64>(static_cast<quint32>(info.f_type));
    QString name;
    switch (type) {
    case 0x65735546: // FUSE
        name = QStringLiteral("FUSE, ");
        break;
    case 0x6969: // NFS
        name = QStringLiteral("NFS, ");
        break;
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
        name = QStringLiteral("SMB, ");
        break;
    default:
        break;
    }
    return QStringLiteral("lies on a file system (%1type 0x%2) whose owners and modes whoever "
                          "serves it can claim, not on a local one such as ext4, XFS or Btrfs")
        .arg(name)
        .arg(type, 0, 16);
}

std::optional<UserAccount> userAccount(uid_t user)
{
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(std::max(size, 16384L)));
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    UserAccount account;
    account.name = entry.pw_name != nullptr ? QByteArray(entry.pw_name) : QByteArray();
    account.group = entry.pw_gid;
    if (entry.pw_dir != nullptr && entry.pw_dir[0] == '/') {
        account.home = QFile::decodeName(entry.pw_dir);
    }
    return account;
}

std::optional<QString> homeFolderOf(uid_t user)
{
    const std::optional<UserAccount> account = userAccount(user);
    return account ? account->home : std::nullopt;
}

QString decodeMountTableField(const QByteArray &field)
{
    QByteArray plain;
    plain.reserve(field.size());
    for (qsizetype index = 0; index < field.size(); ++index) {
        const char character = field.at(index);
        if (character == '\\' && index + 3 < field.size()) {
            bool valid = false;
            const int code = field.mid(index + 1, 3).toInt(&valid, 8);
            if (valid && code < 256) {
                plain.append(static_cast<char>(code));
                index += 3;
                continue;
            }
        }
        plain.append(character);
    }
    return QFile::decodeName(plain);
}

std::optional<FileIdentity> loopBackingFile(const QString &sysfsFolder, QString *path)
{
    QFile file(sysfsFolder + QStringLiteral("/loop/backing_file"));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray backing = file.read(PATH_MAX + 1).trimmed();
    if (backing.isEmpty()) {
        return std::nullopt;
    }
    if (path != nullptr) {
        *path = QFile::decodeName(backing);
    }
    // The kernel's own record of the file holds whatever its name is by now; the name is
    // followed only where the device cannot be asked (not root).
    const QByteArray device
        = "/dev/" + QFile::encodeName(QFileInfo(sysfsFolder).canonicalFilePath().section(u'/', -1));
    const FileDescriptor opened(::open(device.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    loop_info64 held{};
    if (opened.valid()) {
        if (::ioctl(opened.get(), LOOP_GET_STATUS64, &held) == 0) {
            return FileIdentity{static_cast<dev_t>(held.lo_device),
                                static_cast<ino_t>(held.lo_inode)};
        }
        if (errno == ENXIO) {
            return std::nullopt;
        }
    }
    struct stat info
    {};
    if (::stat(backing.constData(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

QList<LoopAttachment> loopAttachmentsOf(const FileIdentity &file)
{
    QList<LoopAttachment> found;
    const QDir blocks(QStringLiteral("/sys/block"));
    const QStringList names
        = blocks.entryList({QStringLiteral("loop*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString folder = blocks.filePath(name);
        if (loopBackingFile(folder) != file) {
            continue;
        }
        QFile readOnly(folder + QStringLiteral("/ro"));
        found.append({QStringLiteral("/dev/") + name,
                      readOnly.open(QIODevice::ReadOnly) && readOnly.read(8).trimmed() == "1"});
    }
    return found;
}

QByteArray readFile(const QString &path)
{
    // Opened without blocking: a FIFO in a file's place would wait for a writer for ever.
    const FileDescriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        throw FileError(path, systemReason(errno));
    }
    struct stat info
    {};
    if (::fstat(fd.get(), &info) != 0) {
        throw FileError(path, systemReason(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw FileError(path,
                        S_ISDIR(info.st_mode) ? QStringLiteral("Is a folder, not a file.")
                                              : QStringLiteral("Not a regular file."));
    }
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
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
    const FileDescriptor fd(::open(QFile::encodeName(path).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        throw FileError(path,
                        error == ELOOP ? QStringLiteral("Is a symbolic link, not a regular file.")
                                       : systemReason(error));
    }
    struct stat info
    {};
    QString failure;
    QByteArray bytes;
    if (::fstat(fd.get(), &info) != 0) {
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
            const ssize_t got = ::read(
                fd.get(), bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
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
    if (!failure.isEmpty()) {
        throw FileError(path, failure);
    }
    return bytes;
}

void makeOwnedFolders(const QString &base, const QString &path, mode_t mode)
{
    const QString top = QDir::cleanPath(QDir(base).absolutePath());
    const QString wanted = QDir::cleanPath(QDir(path).absolutePath());
    const QString prefix = top.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/');
    if (wanted != top && !wanted.startsWith(prefix)) {
        throw FileError(path, QStringLiteral("Is not inside %1.").arg(top));
    }
    static_cast<void>(FolderDescriptor::open(top).makeFolders(wanted.mid(prefix.size()), mode));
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
