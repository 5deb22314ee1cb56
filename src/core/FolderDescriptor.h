#pragma once

#include "core/ActingAsUser.h"
#include "core/FileDescriptor.h"
#include "core/TreeWalk.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <dirent.h>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace tavolen::core {

// A folder held open, for root's work in folders a user can change. Names below it are resolved
// through the descriptor, never through a symbolic link and never leaving it (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so renaming or replacing anything on the way cannot
// send the work elsewhere. What it creates belongs to the folder's owner and group when this
// process runs as root. Copies share the descriptor.
//
// A folder the served user owns or may write is worked in with that user's rights
// (withRightsOf): what is made, written, renamed or removed there, and what is read for the
// user, is done as the user could (ActingAsUser), and folders reached from it carry the same
// rights. Looking (status, listings, opening folders) and root's own images (makeUnnamedFile,
// linkUnnamed, opening an existing file to read it for root) stay root's.
//
// A relative name is one or more names separated by "/" ("images/containers/a"); the empty name
// is the folder itself. Failures throw FileError naming the path the folder was opened as.
class FolderDescriptor
{
public:
    // How open() treats a symbolic link at `path` itself (links on the way are followed).
    enum class Links { Refuse, Follow };
    // Whose regular file a read accepts.
    enum class FileOwner {
        // Only the owner's own file with one name (checked on the opened descriptor), read with
        // the owner's rights: what is read, or its size, goes back to that owner, and a hard link
        // they put there to someone else's file must not hand that file over. The owner is the
        // user whose rights the folder carries, else the folder's owner.
        FolderOwner,
        // Any owner: for what this process reads for itself and tells nobody.
        Anyone,
    };

    // A regular file open for reading, with its status.
    struct OpenedFile
    {
        FileDescriptor fd;
        struct stat status;
    };

    FolderDescriptor() = default;

    // Opens the folder at `path`; with `owner`, it must belong to that user.
    [[nodiscard]] static FolderDescriptor open(const QString &path,
                                               std::optional<uid_t> owner = std::nullopt,
                                               Links links = Links::Refuse);

    // Opens the folder that holds `path`, made first when missing (as makeOwnedFolders does);
    // links on the way are followed. For paths that root's own configuration names.
    [[nodiscard]] static FolderDescriptor openParentOf(const QString &path);

    // Opens the folder at `path` as `user` would (links followed, the user's groups, on a
    // thread that takes the user's file-system identity for the purpose) and checks that the
    // user may read and enter it, and with `writable` also write it; the folder carries the
    // user's rights (withRightsOf). Throws FileError saying which folder is missing or which
    // access the user lacks.
    [[nodiscard]] static FolderDescriptor
    openAsUser(const QString &path, std::shared_ptr<const UserIdentity> user, bool writable);

    // The same folder, worked in with the rights of `user` from now on; none: root's own.
    [[nodiscard]] FolderDescriptor withRightsOf(std::shared_ptr<const UserIdentity> user) const;
    // The user whose rights the work here is done with; none for root's own.
    [[nodiscard]] const std::shared_ptr<const UserIdentity> &rights() const noexcept
    {
        return m_rights;
    }

    [[nodiscard]] bool valid() const noexcept { return m_folder != nullptr; }
    [[nodiscard]] int get() const noexcept { return m_folder ? m_folder->get() : -1; }
    // The path it was opened as, for messages.
    [[nodiscard]] const QString &path() const noexcept { return m_path; }
    [[nodiscard]] QString pathOf(QStringView relative) const;
    [[nodiscard]] uid_t ownerId() const noexcept { return m_owner; }
    [[nodiscard]] gid_t groupId() const noexcept { return m_group; }
    // The device and inode of the folder, which stay with it wherever it is moved.
    [[nodiscard]] dev_t device() const noexcept { return m_device; }
    [[nodiscard]] ino_t inode() const noexcept { return m_inode; }
    // Whether the folder has been removed since it was opened.
    [[nodiscard]] bool removed() const;

    // "/proc/self/fd/N" or "/proc/self/fd/N/name" (one name, no "/"): a path that stands for the
    // folder or an entry directly in it, for code of this process that takes paths. Only the
    // entry's own name is looked up.
    [[nodiscard]] QString anchoredPath(QStringView name = {}) const;
    // The same as "/proc/<this process>/fd/N", for programs this process starts while the folder
    // stays open.
    [[nodiscard]] QString programPath(QStringView name = {}) const;

    [[nodiscard]] FolderDescriptor folder(QStringView relative) const;
    // None when nothing is at `relative`.
    [[nodiscard]] std::optional<FolderDescriptor> folderIfPresent(QStringView relative) const;
    // Makes the missing folders on the way to `relative` with `mode` and returns the last one.
    // Folders it makes are given to this folder's owner unless `giveToOwner` is false (each as
    // makeNewFolder gives it). With the user's rights (and `giveToOwner`), the user makes them.
    FolderDescriptor
    makeFolders(QStringView relative, mode_t mode = 0755, bool giveToOwner = true) const;
    // The one way root gives the user a folder: makes the folder `relative` (the folders on the
    // way must exist) with `mode` in a staging folder of root's own beside it, gives it there,
    // through its descriptor, to this folder's owner unless `giveToOwner` is false, and only
    // then moves it to the name, never over anything: what the user puts at the name meanwhile,
    // even an empty folder of root's, is never taken for it. None when something stands at the
    // name already; FileError when the staging folder was swapped for one root cannot use.
    // With the user's rights the user makes it, and it is theirs; with `giveToOwner` false it is
    // root's own, made with root's rights, and the folder returned carries no user's rights.
    [[nodiscard]] std::optional<FolderDescriptor>
    makeNewFolder(QStringView relative, mode_t mode = 0755, bool giveToOwner = true) const;
    // The same, given to `owner` and `group` rather than to this folder's owner.
    [[nodiscard]] std::optional<FolderDescriptor>
    makeNewFolderFor(QStringView relative, mode_t mode, uid_t owner, gid_t group) const;

    // Opens a file below the folder; O_NOFOLLOW, O_NOCTTY and O_CLOEXEC are added. With O_CREAT
    // the file is always made new (O_EXCL is implied: root never opens a file it did not make
    // with O_CREAT) and given to this folder's owner. With the user's rights, a file opened to be
    // made or written is opened as the user, unless it is an image root keeps for itself
    // (core::isOwnImage), which root opens; one opened only to be read is opened by root.
    [[nodiscard]] FileDescriptor
    openFile(QStringView relative, int flags, mode_t mode = 0644) const;
    // Makes the file `relative` anew, open with `flags` (O_CREAT | O_EXCL are added): whatever
    // stands at the name, unless it is a folder, is removed through the descriptor of the folder
    // that holds it, and the file is then created exclusively and given to this folder's owner.
    // What it returns is always the file this call made. Throws FileError (a folder at the name,
    // or the name taken again each time it was freed).
    [[nodiscard]] FileDescriptor makeFileAnew(QStringView relative, int flags, mode_t mode) const;
    // The entry itself (a link is not followed); none when absent. Throws FileError when the way
    // there is not a plain folder.
    [[nodiscard]] std::optional<struct stat> status(QStringView relative) const;
    [[nodiscard]] bool isFile(QStringView relative) const;
    // Whether an image this process keeps for itself (core::isOwnImage) stands at `relative`, on
    // a local file system (core::foreignFileSystem).
    [[nodiscard]] bool isOwnImage(QStringView relative) const;

    // Whether `status` is that of the owner's own regular file with one name (the owner as
    // FileOwner::FolderOwner says), the only file whose bytes or size go back to that owner.
    [[nodiscard]] bool isOwnersOwn(const struct stat &status) const noexcept;
    // The regular file at `relative` open for reading without blocking, never through a link,
    // looked at before it is opened and again on the opened descriptor; with
    // FileOwner::FolderOwner it must also pass isOwnersOwn(). None when nothing is there;
    // FileError for anything else there.
    [[nodiscard]] std::optional<OpenedFile>
    openToRead(QStringView relative, FileOwner owner = FileOwner::FolderOwner) const;
    // Reads a regular file of at most `limit` bytes, opened as openToRead() opens it: a FIFO, a
    // device, a link, a larger file, and unless `owner` says otherwise a file that is not the
    // folder owner's own with one name, is refused.
    [[nodiscard]] QByteArray
    readFile(QStringView relative, qint64 limit, FileOwner owner = FileOwner::FolderOwner) const;
    // The same, none when nothing is there.
    [[nodiscard]] std::optional<QByteArray> readFileIfPresent(QStringView relative,
                                                              qint64 limit,
                                                              FileOwner owner
                                                              = FileOwner::FolderOwner) const;
    // The last `limit` bytes of the file at `relative`, from the start of a line, opened as
    // openToRead() opens it; none when nothing is there.
    [[nodiscard]] std::optional<QByteArray>
    readTail(QStringView relative, qint64 limit, FileOwner owner = FileOwner::FolderOwner) const;
    // Replaces the file whole (written aside, flushed, renamed into place), with `mode` and this
    // folder's owner.
    void writeFile(QStringView relative, QByteArrayView bytes, mode_t mode = 0644) const;
    // The one rule for what a root process makes in a folder that a user may own: what it made
    // there is given the folder's owner and group, and whatever stood there before keeps its own.
    // Gives the file or folder open as `made`, which this process has just made in this folder,
    // the folder's owner and group when this process runs as root; nothing with the user's rights,
    // as what the user made is theirs. Throws FileError naming `shown`.
    void giveMade(int made, const QString &shown) const;
    // A file with no name, in this folder's file system (O_TMPFILE), open for reading and
    // writing with `mode`: nobody can open or move it by a name until linkUnnamed() gives it one,
    // and it vanishes with its descriptor. It stays this process's: root's images are never
    // given to the folder's owner. Throws FileError.
    [[nodiscard]] FileDescriptor makeUnnamedFile(mode_t mode = 0600) const;
    // Gives the file open as `file`, made by makeUnnamedFile() in this folder, the name `name`
    // directly in this folder: what stands there is removed first with this folder's rights (a
    // folder never), then the file is flushed and linked to the free name, never over anything,
    // and the folder flushed. Throws FileError naming what stands there when those rights may
    // not remove it, which then stays as it is.
    void linkUnnamed(int file, QStringView name) const;
    // Renames an entry within the folder, replacing what is at `to`.
    void rename(QStringView from, QStringView to) const;
    // Removes the entry: a file or link is unlinked, a folder with everything below it (walked by
    // descriptor; other file systems mounted below are not entered). Nothing when absent. Throws
    // FileError naming what is left when anything could not be removed.
    void remove(QStringView relative) const;
    // The same, as far as the rights it works with allow: what they may not remove (another's
    // folder, another's entry in a sticky folder) stays as it is, and the rest goes. Returns the
    // paths of what stayed, the deepest ones (the folders that hold them stay too). Throws
    // FileError for any other failure.
    [[nodiscard]] QStringList removeAllowed(QStringView relative) const;

    // The names of the entries directly in the folder, unsorted.
    [[nodiscard]] QList<QByteArray> entryNames() const;

    // Calls `visit` for every entry below the folder (folders before what they hold), with the
    // folder the entry is in, its name and its status; enters only folders on this folder's
    // file system for which `visit` returns true. Links are never followed; at most a few
    // descriptors are open at once however deep the tree. An entry that vanishes meanwhile is
    // skipped; a folder that moves meanwhile ends the walk there.
    void walk(const std::function<bool(int folder, const char *name, const struct stat &status)>
                  &visit) const;
    // The bytes the regular files below the folder occupy (allocated blocks), for the folder's
    // owner to see: only files that pass isOwnersOwn() and images this process keeps for itself
    // (core::isOwnImage) count. Hidden files and folders are skipped.
    [[nodiscard]] quint64 allocatedSize() const;

private:
    FolderDescriptor(FileDescriptor folder, QString path);

    // makeNewFolder with `give` run on the new folder before it takes its name; `asUser`: made
    // with the user's rights, as theirs.
    [[nodiscard]] std::optional<FolderDescriptor>
    makeNewFolderGiven(QStringView relative,
                       mode_t mode,
                       const std::function<void(int made)> &give,
                       bool asUser) const;
    // The file at `relative`, held by an O_PATH descriptor, with its status, when it is an image
    // root keeps for itself (core::isOwnImage) on a file system whose owners count; none otherwise.
    [[nodiscard]] std::optional<std::pair<FileDescriptor, struct stat>>
    ownImageAt(const QByteArray &relative) const;
    // That file opened with `flags` (no O_CREAT) by root; none when it is no such image.
    [[nodiscard]] std::optional<FileDescriptor> reopenOwnImage(const QByteArray &relative,
                                                               int flags) const;
    // A folder reached from this one, with the same rights.
    [[nodiscard]] FolderDescriptor beneath(FileDescriptor folder, QString path) const;
    // Acts with the user's rights while it lives, when the folder carries them.
    [[nodiscard]] ActingAsUser actingAsUser() const { return ActingAsUser(m_rights); }
    // The user whose own files go back to them (FileOwner::FolderOwner).
    [[nodiscard]] uid_t readsFor() const noexcept { return m_rights ? m_rights->user : m_owner; }

    std::shared_ptr<FileDescriptor> m_folder;
    std::shared_ptr<const UserIdentity> m_rights;
    QString m_path;
    uid_t m_owner = 0;
    gid_t m_group = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// Opens `relative` (names separated by "/"; empty: the folder itself) below the folder open as
// `folder` with openat2, never through a symbolic link and never leaving the folder; tried again
// when a rename raced the lookup. O_CLOEXEC is added. The descriptor, or -1 with errno set.
[[nodiscard]] int
openBeneath(int folder, const QByteArray &relative, quint64 flags, quint64 mode = 0);

// "/proc/self/fd/N" for an open descriptor, for code of this process that takes paths.
[[nodiscard]] QString descriptorPath(int fd);
// "/proc/<this process>/fd/N", for programs this process starts.
[[nodiscard]] QString programDescriptorPath(int fd);

} // namespace tavolen::core
