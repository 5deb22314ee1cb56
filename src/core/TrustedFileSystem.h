#pragma once

#include "core/FolderDescriptor.h"

#include <QString>

#include <optional>
#include <sys/types.h>

namespace tavolen::core {

// The one file system on which root takes an owner to mean "root made it": a local one whose
// owners and modes only the kernel keeps, on blocks that no user can write under it. Elsewhere
// (a stick made on another machine, an image file a user attached and mounted through udisks, a
// FUSE or network mount) every owner, mode and link count is whatever the user wrote, so root's
// checks of an image (isOwnImage) mean nothing there. It is the file system of the served user's
// home folder, as the system's user database names it, or that of a folder of this process's own
// that its configuration names instead. A file lies on it when it has the same device or the same
// mount (a btrfs subvolume has a device of its own, but stays in its mount); both are asked of
// the opened file, never of a path. Copies share the folder's descriptor, which keeps its mount.
class TrustedFileSystem
{
public:
    // That of the home folder of `user`. Throws FileError (no account or home folder, it cannot
    // be opened, or it lies on blocks that whyBlocksUntrusted refuses). `sysfs` is where sysfs
    // is mounted.
    [[nodiscard]] static TrustedFileSystem ofHomeFolder(uid_t user,
                                                        const QString &sysfs = defaultSysfs());
    // That of the folder at `path`, which must belong to this process's user and be writable by
    // it alone; a symbolic link at `path` is refused. Throws FileError.
    [[nodiscard]] static TrustedFileSystem ofOwnFolder(const QString &path);

    // Why owners on the file system of block device `device` are no proof that root made a file:
    // it lies on a loop device, or on a device stacked over one (a partition, a device-mapper or
    // RAID device, as sysfs lists under `slaves`), whose backing file is not root's alone (a
    // user's, one others may write, one on such a file system in turn) or cannot be found.
    // Whoever writes that file writes every block, and so every owner and mode. None for any
    // other device. Reads as "… lies on <reason>".
    [[nodiscard]] static std::optional<QString>
    whyBlocksUntrusted(dev_t device, const QString &sysfs = defaultSysfs());

    // /sys
    [[nodiscard]] static QString defaultSysfs();

    // The file system of the file open as `fd`, as this process's mount table shows it: "at
    // /home (ext3 from /dev/sda2)", or "of device 8:2" when it is not listed there.
    [[nodiscard]] static QString describe(int fd);

    // The folder it was taken from.
    [[nodiscard]] const QString &folderPath() const noexcept { return m_folder.path(); }

    // Why an owner means nothing for the file open as `fd`: it lies on another file system than
    // this one (both are named), or on one whose owners whoever serves it claims
    // (foreignFileSystem). None when it lies on this one. Reads as "The image <reason>".
    [[nodiscard]] std::optional<QString> whyUntrusted(int fd) const;

private:
    explicit TrustedFileSystem(FolderDescriptor folder);

    FolderDescriptor m_folder;
};

} // namespace tavolen::core
