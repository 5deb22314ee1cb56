#pragma once

#include "core/Error.h"
#include "core/FileDescriptor.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace tavolen::core {

// A file operation that failed; the description names the path and the system's reason.
class FileError : public Error
{
public:
    FileError(QString path, const QString &reason);

    [[nodiscard]] const QString &path() const noexcept { return m_path; }

private:
    QString m_path;
};

// Writes bytes to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so readers see the whole old file or the whole new one. Creates missing parent folders.
// Throws FileError; on failure the old file is untouched and no temporary file is left. Temporary
// files that earlier writes of `path` left when they were killed are removed. With
// `ownerReference`, a root process gives the file that path's owner and group before the rename.
void writeFileAtomically(const QString &path,
                         const QByteArray &bytes,
                         const QString &ownerReference = {});

// The system's lock on account files of one folder (/etc/subuid, /etc/subgid and the like),
// taken as the system's tools (useradd, usermod, userdel) take it: first the password-file lock
// (a write lock on ".pwd.lock" in that folder, as lckpwdf() takes it), then for each file
// "<file>.lock", a link to a file that holds this process's id, taken over from a process that
// is gone. One holder in this process at a time. While it lives, replace() writes the files.
class AccountFilesLock
{
public:
    // Waits up to `patience` for the locks; throws FileError naming the lock that could not be
    // had and why.
    explicit AccountFilesLock(QStringList files,
                              std::chrono::milliseconds patience = std::chrono::seconds(15));
    ~AccountFilesLock();
    AccountFilesLock(const AccountFilesLock &) = delete;
    AccountFilesLock &operator=(const AccountFilesLock &) = delete;

    // The locked file `path` as it stands, bounded; empty when there is none. Throws FileError.
    [[nodiscard]] static QByteArray read(const QString &path);
    // Replaces the locked file `path` as the tools do: the old file is kept as "<path>-", the
    // new one written as "<path>+" with the old one's owner and mode (a missing file: 0644),
    // flushed, and renamed over it. Throws FileError.
    void replace(const QString &path, const QByteArray &bytes) const;

private:
    std::unique_lock<std::timed_mutex> m_inProcess;
    FileDescriptor m_passwordFiles;
    QStringList m_lockFiles; // the "<file>.lock" links this holds
};

// Whether the file of `status` is an image that this process made and keeps for itself: a
// regular file of this process's user with the mode 0600 and no name but its own.
// Root hands only such files to the kernel to mount.
[[nodiscard]] bool isOwnImage(const struct stat &status);

// Why root's checks of an image (isOwnImage) mean nothing for the file open as `fd`: it lies on
// a file system other than the local ones whose owners and modes the kernel keeps (on FUSE, a
// network file system and the like, whoever serves it can claim any owner and mode). None on a
// local one.
[[nodiscard]] std::optional<QString> foreignFileSystem(int fd);

// A user's entry in the system's user database.
struct UserAccount
{
    QByteArray name;
    gid_t group = 0;             // the primary group
    std::optional<QString> home; // an absolute path; none when no such folder is named
};

// The entry of `user`; none when the user has no account.
[[nodiscard]] std::optional<UserAccount> userAccount(uid_t user);

// The home folder of `user` as the system's user database names it (an absolute path); none when
// the user has no account or no such folder is named.
[[nodiscard]] std::optional<QString> homeFolderOf(uid_t user);

// A path as the kernel's mount tables (/proc/PID/mountinfo) write it, octal escapes undone.
[[nodiscard]] QString decodeMountTableField(const QByteArray &field);

// A file as the kernel identifies it, wherever it is named.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

// The file behind the loop device of the sysfs folder `sysfsFolder` ("/sys/block/loop3"), when
// one is attached: as the device records it (as root), else as its name leads; its path goes to
// `path`.
[[nodiscard]] std::optional<FileIdentity> loopBackingFile(const QString &sysfsFolder,
                                                          QString *path = nullptr);

// A loop device that a file is attached to.
struct LoopAttachment
{
    QString device; // "/dev/loopN"
    bool readOnly = false;
};
// The loop devices that the file `file` is attached to.
[[nodiscard]] QList<LoopAttachment> loopAttachmentsOf(const FileIdentity &file);

// Reads a whole regular file; throws FileError when it cannot (missing file, no permission, a
// folder, a FIFO or a device: those are refused without waiting or reading).
[[nodiscard]] QByteArray readFile(const QString &path);

// Reads a file that someone else may control: only a regular file of at most `largestSize` bytes,
// and a link at `path` itself is not followed. Throws FileError for anything else.
[[nodiscard]] QByteArray readRegularFile(const QString &path, qint64 largestSize);

// Creates `path` and the folders missing on the way to it from `base`, an existing folder that
// `path` lies in, with `mode` (less the umask). When this process runs as root, each folder it
// makes is given to the owner and group of `base`; a folder that already existed keeps its
// owner. No symbolic link is followed, neither `base` itself nor any name below it.
// Throws FileError.
void makeOwnedFolders(const QString &base, const QString &path, mode_t mode = 0755);
// The same, with the closest folder on the way to `path` that exists as the base.
void makeOwnedFolders(const QString &path);

// Removes a file, a link or a whole folder tree at `path`, walking folders level by level by
// descriptor and never following a link (a link is removed, not what it points to; the folder
// that holds `path` must not be a link either); nothing there is no error. Throws FileError with
// the reason; what was removed before the failure stays removed.
void removeTree(const QString &path);

} // namespace tavolen::core
