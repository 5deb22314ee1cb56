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
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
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

namespace {

constexpr qint64 largestAccountFile = qint64{16} * 1024 * 1024;

// Writes all of `bytes` to `fd` and flushes it to disk: 0, or the errno of the failure.
int writeWhole(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno != EINTR) {
            return errno;
        }
        if (written > 0) {
            data += written;
            left -= written;
        }
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// "process 1234 (useradd)", for a lock that process holds.
QString processText(pid_t process)
{
    QString name;
    try {
        name = QString::fromUtf8(
            readRegularFile(QStringLiteral("/proc/%1/comm").arg(process), 64).trimmed());
    } catch (const FileError &) {
        // Gone meanwhile: its number says enough.
    }
    return name.isEmpty() ? QStringLiteral("process %1").arg(process)
                          : QStringLiteral("process %1 (%2)").arg(QString::number(process), name);
}

// A new file of mode 0600 at `name` for writing, in place of whatever a writer that died left
// there, which is never written into.
FileDescriptor makeAnew(const QByteArray &name)
{
    ::unlink(name.constData());
    return FileDescriptor(
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Whether "<file>.<pid>" has the two names it has once linked to the lock.
bool linkedOnce(const QByteArray &own)
{
    struct stat status
    {};
    return ::stat(own.constData(), &status) == 0 && status.st_nlink == 2;
}

// Takes "<file>.lock" as the account tools do: "<file>.<pid>", holding this process's id and a
// NUL, is linked to it; a lock whose process is gone is removed and taken. Empty once taken;
// otherwise who holds it.
QString tryLockFile(const QByteArray &file)
{
    const QByteArray process = QByteArray::number(::getpid());
    const QByteArray own = file + '.' + process;
    const QByteArray lock = file + ".lock";
    {
        const FileDescriptor made = makeAnew(own);
        const int error = made.valid() ? writeWhole(made.get(), process + '\0') : errno;
        if (error != 0) {
            ::unlink(own.constData());
            throw FileError(QFile::decodeName(own), systemReason(error));
        }
    }
    QString holder;
    if (::link(own.constData(), lock.constData()) != 0) {
        const int error = errno;
        if (error != EEXIST) {
            ::unlink(own.constData());
            throw FileError(QFile::decodeName(lock), systemReason(error));
        }
        QByteArray held;
        try {
            held = readRegularFile(QFile::decodeName(lock), 31);
        } catch (const FileError &) {
            // Let go meanwhile, or not a lock: asked again.
        }
        bool valid = false;
        // Read as the tools read it: a number up to the first NUL.
        const pid_t holding = QByteArray(held.constData()).toInt(&valid);
        if (!valid || holding <= 0) {
            holder = QStringLiteral("a lock without a process id");
        } else if (::kill(holding, 0) == 0 || errno == EPERM) {
            holder = processText(holding);
        } else if ((::unlink(lock.constData()) != 0 && errno != ENOENT)
                   || ::link(own.constData(), lock.constData()) != 0 || !linkedOnce(own)) {
            // Taken by another meanwhile.
            holder = QStringLiteral("another program");
        }
    } else if (!linkedOnce(own)) {
        holder = QStringLiteral("a file system that does not keep links");
    }
    ::unlink(own.constData());
    return holder;
}

void removeLockFiles(const QStringList &locks)
{
    for (const QString &lock : locks) {
        ::unlink(QFile::encodeName(lock).constData());
    }
}

std::timed_mutex &accountFilesInProcess()
{
    static std::timed_mutex mutex;
    return mutex;
}

// Writes `bytes` to the new file `name` with the owner and mode of `like` (as the account tools
// do, only its read and write bits), flushed. Throws FileError.
FileDescriptor writeLike(const QByteArray &name, const QByteArray &bytes, const struct stat &like)
{
    FileDescriptor file = makeAnew(name);
    struct stat made
    {};
    int error = file.valid() && ::fstat(file.get(), &made) == 0 ? 0 : errno;
    if (error == 0 && (made.st_uid != like.st_uid || made.st_gid != like.st_gid)
        && ::fchown(file.get(), like.st_uid, like.st_gid) != 0) {
        error = errno;
    }
    if (error == 0 && ::fchmod(file.get(), like.st_mode & 0664) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = writeWhole(file.get(), bytes);
    }
    if (error != 0) {
        ::unlink(name.constData());
        throw FileError(QFile::decodeName(name), systemReason(error));
    }
    return file;
}

} // namespace

AccountFilesLock::AccountFilesLock(QStringList files, std::chrono::milliseconds patience)
    : m_inProcess(accountFilesInProcess(), std::defer_lock)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto pollInterval = std::chrono::milliseconds(10);
    const Clock::time_point deadline = Clock::now() + patience;
    files.removeDuplicates();
    const QString passwordLock
        = QFileInfo(files.value(0)).absolutePath() + QStringLiteral("/.pwd.lock");
    const auto notHad = [&](const QString &lock, const QString &holder) {
        return FileError(lock,
                         QStringLiteral("Held by %1 for more than %2 s, so %3 was left as it is. "
                                        "Try again once it lets go.")
                             .arg(holder,
                                  QString::number(double(patience.count()) / 1000),
                                  files.join(QStringLiteral(" and "))));
    };
    if (!m_inProcess.try_lock_until(deadline)) {
        throw notHad(passwordLock, QStringLiteral("another writer of this process"));
    }
    m_passwordFiles = FileDescriptor(
        ::open(QFile::encodeName(passwordLock).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!m_passwordFiles.valid()) {
        throw FileError(passwordLock, systemReason(errno));
    }
    // lckpwdf()'s lock, on this open file description: it conflicts with theirs, and no other
    // descriptor of this process on the file lets it go.
    struct flock whole
    {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(m_passwordFiles.get(), F_OFD_SETLK, &whole) != 0) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            throw FileError(passwordLock, systemReason(errno));
        }
        if (Clock::now() >= deadline) {
            struct flock holder = whole;
            const bool named = ::fcntl(m_passwordFiles.get(), F_OFD_GETLK, &holder) == 0
                               && holder.l_type != F_UNLCK && holder.l_pid > 0;
            throw notHad(passwordLock,
                         named ? processText(holder.l_pid) : QStringLiteral("another program"));
        }
        std::this_thread::sleep_for(pollInterval);
    }
    try {
        for (const QString &path : std::as_const(files)) {
            const QByteArray file = QFile::encodeName(path);
            for (QString holder = tryLockFile(file); !holder.isEmpty();
                 holder = tryLockFile(file)) {
                if (Clock::now() >= deadline) {
                    throw notHad(path + QStringLiteral(".lock"), holder);
                }
                std::this_thread::sleep_for(pollInterval);
            }
            m_lockFiles.append(path + QStringLiteral(".lock"));
        }
    } catch (...) {
        removeLockFiles(m_lockFiles);
        throw;
    }
}

AccountFilesLock::~AccountFilesLock()
{
    removeLockFiles(m_lockFiles);
}

QByteArray AccountFilesLock::read(const QString &path)
{
    struct stat status
    {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 && errno == ENOENT) {
        return {};
    }
    return readRegularFile(path, largestAccountFile);
}

void AccountFilesLock::replace(const QString &path, const QByteArray &bytes) const
{
    const QByteArray name = QFile::encodeName(path);
    struct stat old
    {};
    if (::lstat(name.constData(), &old) == 0) {
        // The old file stays beside it, with its times, as the tools keep it.
        const FileDescriptor backup = writeLike(name + '-', read(path), old);
        const timespec times[] = {old.st_atim, old.st_mtim};
        ::futimens(backup.get(), times);
    } else if (errno == ENOENT) {
        old.st_uid = ::geteuid();
        old.st_gid = ::getegid();
        old.st_mode = 0644;
    } else {
        throw FileError(path, systemReason(errno));
    }
    (void)writeLike(name + '+', bytes, old);
    if (::rename((name + '+').constData(), name.constData()) != 0) {
        const int error = errno;
        ::unlink((name + '+').constData());
        throw FileError(path, systemReason(error));
    }
    const FileDescriptor folder(
        ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        ::fsync(folder.get());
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
