#pragma once

#include "core/Error.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/TrustedFileSystem.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <sys/stat.h>

namespace tavolen::containers {

// A loop mount that could not be made or undone.
class MountError : public core::Error
{
public:
    enum class Reason {
        NotAFile,       // the image is missing or not a regular file
        NotOwnImage,    // someone else than this process could have written the image
        NotAFolder,     // the mount point is missing or not a folder
        AlreadyMounted, // something is mounted at the mount point already
        InUse,          // the image is already attached to a loop device that may write it
        Busy,           // another start of the image, or a stop giving its room back, holds it
        MountFailed,    // no loop device, or the kernel refused the mount
        NotMounted,     // nothing is mounted at the folder to unmount
        UnmountFailed,  // the kernel refused to unmount (busy)
        StillAttached,  // unmounted, but the loop device did not let go of the image in time
    };

    MountError(Reason reason, QString imageFile, QString mountPoint, const QString &detail);

    [[nodiscard]] Reason reason() const noexcept { return m_reason; }
    [[nodiscard]] const QString &imageFile() const noexcept { return m_imageFile; }
    [[nodiscard]] const QString &mountPoint() const noexcept { return m_mountPoint; }

private:
    Reason m_reason;
    QString m_imageFile;
    QString m_mountPoint;
};

// Mounts ext4 image files (a container's rootfs.ext4, read-write; the init file system,
// read-only) at folders through loop devices, for as long as a container lives, and unmounts
// them. Needs root. Each mount attaches a free loop device with LO_FLAGS_AUTOCLEAR and mounts it
// (mount(2)); unmounting therefore releases the loop device, and `unmount` waits until the image
// is no longer attached, so that it can be cloned afterwards. An image is never attached for
// writing twice: two writers would corrupt it.
//
// The kernel parses only images this process made and keeps (core::isOwnImage, checked on the
// descriptor that is attached) on the file system the caller trusts (core::TrustedFileSystem,
// where alone such an owner shows it): a file someone else could write is never mounted. Device
// nodes never work in these mounts; a read-only mount honours no set-id bits or file capabilities
// either. A read-write mount never gives blocks back to the image's file system (no discard, no
// zeroing of inode tables in the background, which a loop device turns into punched holes): what
// the image was allocated before it was mounted stays its own while it is written.
class LoopMount
{
public:
    enum class Access {
        ReadWrite, // nodev
        ReadOnly,  // ro, nodev, nosuid
    };

    // `pollInterval` paces the wait for a loop device's release. What still holds a device
    // `releaseLimit` after the unmount is looked for, and again each `releaseLimit` after: a mount
    // elsewhere found at two looks in a row fails the unmount, anything else only once the device
    // has held on for `letGoLimit`.
    explicit LoopMount(std::chrono::milliseconds pollInterval = std::chrono::milliseconds(5),
                       std::chrono::milliseconds releaseLimit = std::chrono::seconds(5),
                       std::chrono::milliseconds letGoLimit = std::chrono::minutes(1));

    // Mounts the ext4 file system in `imageFile`, which must lie on `trustedFileSystem`, at the
    // existing folder `mountPoint`, on a worker thread. Throws MountError.
    QCoro::Task<void> mount(QString imageFile,
                            QString mountPoint,
                            Access access,
                            core::TrustedFileSystem trustedFileSystem) const;
    // The same for an image file the caller opened (for reading and writing unless `access` is
    // ReadOnly), so that nothing is looked up by name; `imageName` names it in errors.
    QCoro::Task<void> mount(std::shared_ptr<const core::FileDescriptor> image,
                            QString imageName,
                            QString mountPoint,
                            Access access,
                            core::TrustedFileSystem trustedFileSystem) const;

    // The status of `image` (named `imageName`); throws MountError (NotAFile, NotOwnImage) unless
    // it is a regular file this process made and keeps (core::isOwnImage) on `trustedFileSystem`.
    static struct stat requireOwnImage(const core::FileDescriptor &image,
                                       const QString &imageName,
                                       const core::TrustedFileSystem &trustedFileSystem);

    // How often, and how long, a wait for a loop device (or another writer) to let go of an
    // image looks.
    [[nodiscard]] std::chrono::milliseconds pollInterval() const noexcept { return m_pollInterval; }
    [[nodiscard]] std::chrono::milliseconds releaseLimit() const noexcept { return m_releaseLimit; }

    // Unmounts what is mounted at `mountPoint` and, for a loop device, waits until the device
    // has let go of its file (as the device records it, whatever its name). Throws MountError
    // (NotMounted when nothing is mounted there; StillAttached, naming what holds the device,
    // when its file system stays mounted elsewhere or the device holds on past the limit).
    QCoro::Task<void> unmount(QString mountPoint) const;

    // Whether `path` is the root of a mount in this process's mount namespace.
    [[nodiscard]] static bool isMountPoint(const QString &path);

    // Where the file system on the device `numbers` ("7:3") is still mounted, for messages: at
    // other mount points of this process's mount namespace, and in the mount namespaces of other
    // processes (one process named for each of the first few), as a browser's sandbox or a tool
    // holds a copy of a namespace it copied. Reads at most `tableBudget` bytes of other
    // namespaces' mount tables in all; those left unread are counted.
    [[nodiscard]] static QStringList mountsHolding(const QByteArray &numbers,
                                                   qint64 tableBudget = qint64{16} << 20);

    // The processes that have the device `numbers` ("7:3") or a file on its file system open, or
    // work or are rooted there, for messages: "held open by process 12 (udev)".
    [[nodiscard]] static QStringList processesHolding(const QByteArray &numbers);

    // The loop devices ("/dev/loopN") that `file` is attached to.
    [[nodiscard]] static QStringList loopDevicesOf(const QString &file);
    // What holds the file `file`, for a message: each loop device attached to it (by the file
    // the device says it holds, whatever its name now) with where its file system is mounted,
    // in any mount namespace. Empty when nothing does.
    [[nodiscard]] static QStringList holdersOf(const core::FileIdentity &file);

    // Detaches every loop device whose file lies below `folder` and is not an image this process
    // keeps (core::isOwnImage, checked on the file the device holds): what an earlier version
    // attached. The kernel lets go of a device that is still mounted once its last mount ends.
    // Returns a line for each device, saying what became of it.
    static QStringList detachStrangeImagesBelow(const QString &folder);

private:
    std::chrono::milliseconds m_pollInterval;
    std::chrono::milliseconds m_releaseLimit;
    std::chrono::milliseconds m_letGoLimit;
};

} // namespace tavolen::containers
