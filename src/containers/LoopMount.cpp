/*
 * Attaches ext4 image files to loop devices and mounts them, then unmounts them and waits until
 * the loop device has let go of the image. Each blocking system call runs through
 * detail::runBlocking inside a coroutine. Mounting checks the mount point, then that the image is
 * the process's own (requireOwnImage) and not attached already, and only then claims a free loop
 * device with autoclear, so the device detaches once its mount is gone. Unmounting records the
 * device behind the mount point before umount2, then polls sysfs until the backing file changes,
 * looking at mount tables and /proc every releaseLimit to decide whether something holds the
 * device for good. The static helpers scan /proc and /sys for messages and checks, and
 * detachStrangeImagesBelow lets go of images below a folder that are not the process's own.
 */
#include "containers/LoopMount.h"

#include "containers/BlockingWork.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tavolen::containers {

namespace {

// Block devices with this major number are loop devices; unmountBlocking looks for a backing file
// only when the mounted device has it.
constexpr unsigned int loopMajor = 7;
// How many times mountOpened asks for a free device when another process configures the one it was
// given first (EBUSY) before giving up.
constexpr int attachAttempts = 16;
// How long a device let go of is waited for while another program has it open for a moment.
constexpr int letGoAttempts = 50;
// With letGoAttempts, 50 × 20 ms: detachStrangeImagesBelow waits about one second per detached
// device at most.
constexpr std::chrono::milliseconds letGoInterval{20};

// Builds the text of a MountError from its reason; `detail` carries the errno text, the ownership
// reason or the device, as the reason needs. StillAttached leaves the switch and takes the final
// return, so every reason is named in the switch.
QString describe(MountError::Reason reason,
                 const QString &imageFile,
                 const QString &mountPoint,
                 const QString &detail)
{
    switch (reason) {
    case MountError::Reason::NotAFile:
        return QStringLiteral("%1 cannot be mounted: %2.").arg(imageFile, detail);
    case MountError::Reason::NotOwnImage:
        return QStringLiteral("%1 is not mounted: it %2, and only an image that the service made "
                              "and keeps as its own (mode 0600, one name) is.")
            .arg(imageFile, detail);
    case MountError::Reason::NotAFolder:
        return QStringLiteral("%1 cannot be mounted at %2: that is not a folder.")
            .arg(imageFile, mountPoint);
    case MountError::Reason::AlreadyMounted:
        return QStringLiteral("%1 cannot be mounted at %2: something is mounted there already.")
            .arg(imageFile, mountPoint);
    case MountError::Reason::InUse:
        return QStringLiteral("%1 cannot be mounted: it is in use by the loop device %2.")
            .arg(imageFile, detail);
    case MountError::Reason::Busy:
        return QStringLiteral("%1 cannot be mounted: a start or a stop of that image is under way. "
                              "Try again once it ends.")
            .arg(imageFile);
    case MountError::Reason::MountFailed:
        return QStringLiteral("%1 could not be mounted at %2: %3.")
            .arg(imageFile, mountPoint, detail);
    case MountError::Reason::NotMounted:
        return QStringLiteral("Nothing is mounted at %1.").arg(mountPoint);
    case MountError::Reason::UnmountFailed:
        return QStringLiteral("%1 could not be unmounted: %2.").arg(mountPoint, detail);
    case MountError::Reason::StillAttached:
        break;
    }
    // `detail`: the device, what it holds and where that is still mounted (stillHolding).
    return QStringLiteral("%1 was unmounted, but the loop device %2.").arg(mountPoint, detail);
}

// The local 8-bit encoding of a path, as the system calls below need it.
QByteArray encode(const QString &path)
{
    return QFile::encodeName(path);
}

using core::FileIdentity;

// Follows symbolic links; nullopt when stat fails, so loopDevicesOf reports no device for a
// missing file.
std::optional<FileIdentity> identityOf(const QByteArray &path)
{
    struct stat info
    {};
    if (::stat(path.constData(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

// Empty when the file cannot be opened; trimmed so that the trailing newline of a sysfs value does
// not spoil comparisons such as the autoclear "0".
QByteArray readSysfs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll().trimmed();
}

// A file of /proc, read whole up to `bound` bytes.
QByteArray readProcessFile(const QByteArray &path, qint64 bound = qint64{1} << 22)
{
    // The default bound is 1 << 22 = 4194304 bytes (4 MiB); a longer file is cut there.
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.read(bound) : QByteArray();
}

// The mount namespace a link of /proc names ("mnt:[4026531841]"), empty when unreadable.
QByteArray mountNamespaceLink(const QByteArray &path)
{
    // readlink does not terminate the text, so only the returned length is copied; a failure or an
    // empty target gives an empty result that callers skip.
    std::array<char, 64> target{};
    const ssize_t length = ::readlink(path.constData(), target.data(), target.size());
    return length > 0 ? QByteArray(target.data(), length) : QByteArray();
}

// The mount points of the file system on device `numbers` ("7:3") in a mount table
// (/proc/PID/mountinfo).
QStringList mountPointsIn(const QByteArray &table, const QByteArray &numbers)
{
    // A mountinfo line is split on spaces: field 2 is "major:minor", field 4 the mount point with
    // octal escapes. For "36 35 7:3 / /mnt/img rw ..." and numbers "7:3", "/mnt/img" is added.
    // Lines of five fields or fewer, such as the empty one after the last newline, are skipped.
    QStringList points;
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields.at(2) == numbers) {
            points.append(core::decodeMountTableField(fields.at(4)));
        }
    }
    return points;
}

// A process's name as it gave it itself, fit for a message.
QString processName(const QByteArray &processFolder)
{
    // At most 64 bytes of comm are taken, and every character that is not printable becomes '?',
    // so a process cannot put control characters into an error message.
    QString name = QString::fromUtf8(readProcessFile(processFolder + "/comm").trimmed().left(64));
    for (QChar &character : name) {
        if (!character.isPrint()) {
            character = u'?';
        }
    }
    return name;
}

// The device "/dev/loopN" with where its file system is still mounted, for messages.
QString deviceWithItsMounts(const QString &device)
{
    // Takes the node's rdev, say 7:3, and asks mountsHolding where that file system is mounted; a
    // path that is missing or not a block device comes back bare.
    struct stat node
    {};
    if (::stat(encode(device).constData(), &node) != 0 || !S_ISBLK(node.st_mode)) {
        return device;
    }
    const QStringList holders
        = LoopMount::mountsHolding(QByteArray::number(::major(node.st_rdev)) + ':'
                                   + QByteArray::number(::minor(node.st_rdev)));
    return holders.isEmpty()
               ? device
               : QStringLiteral("%1, mounted %2").arg(device, holders.join(QStringLiteral(", ")));
}

// Used for the failures of opening /dev/loop-control and of mount(2), which is why EPERM and
// EACCES are read as a lack of root.
QString mountFailure(int error)
{
    switch (error) {
    case EINVAL:
        return QStringLiteral("the file does not hold a valid ext4 file system");
    case EPERM:
    case EACCES:
        return QStringLiteral("mounting needs root");
    default:
        return core::systemReason(error);
    }
}

// Why an image is not one this process keeps for itself.
QString strangerDetail(const struct stat &file)
{
    // Tested in order owner, then permission bits, and only then the name count, so the first
    // reason that applies is given.
    if (file.st_uid != ::geteuid()) {
        return QStringLiteral("belongs to user %1").arg(file.st_uid);
    }
    // 07777 keeps the permission bits with setuid, setgid and sticky; width 4, base 8 and a '0'
    // fill turn mode 0644 into "0644".
    if ((file.st_mode & 07777) != 0600) {
        return QStringLiteral("has the mode %1, not 0600")
            .arg(file.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return QStringLiteral("has %1 names").arg(file.st_nlink);
}

// Everything is checked before a device is claimed: the mount point must be a folder that is not a
// mount root, the image must pass requireOwnImage, and no loop device may hold it already, apart
// from read-only attachments when this mount is read-only too. The image is attached through the
// given descriptor, not a path.
void mountOpened(const core::FileDescriptor &image,
                 const QString &imageFile,
                 const QString &mountPoint,
                 LoopMount::Access access,
                 const core::TrustedFileSystem &trustedFileSystem)
{
    const bool readOnly = access == LoopMount::Access::ReadOnly;
    const auto fail = [&](MountError::Reason reason, const QString &detail) {
        return MountError(reason, imageFile, mountPoint, detail);
    };
    struct stat folder
    {};
    if (::stat(encode(mountPoint).constData(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        throw fail(MountError::Reason::NotAFolder, {});
    }
    if (LoopMount::isMountPoint(mountPoint)) {
        throw fail(MountError::Reason::AlreadyMounted, {});
    }
    const struct stat file = LoopMount::requireOwnImage(image, imageFile, trustedFileSystem);
    for (const core::LoopAttachment &attachment :
         core::loopAttachmentsOf({file.st_dev, file.st_ino})) {
        // A read-write mount refuses any attachment; a read-only one refuses only read-write
        // attachments.
        if (!readOnly || !attachment.readOnly) {
            throw fail(MountError::Reason::InUse, deviceWithItsMounts(attachment.device));
        }
    }

    // Closed at the end of the function; it is only needed to ask for a free device number.
    const core::FileDescriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.valid()) {
        throw fail(MountError::Reason::MountFailed,
                   QStringLiteral("the loop devices cannot be used (%1)").arg(mountFailure(errno)));
    }
    loop_config config{};
    config.fd = static_cast<__u32>(image.get());
    // The device lets go of the file as soon as its last user, the mount, is gone.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    // lo_file_name holds LO_NAME_SIZE bytes; the last LO_NAME_SIZE - 1 bytes of the path are kept,
    // so the end of a long path survives and the zeroed config still ends it with a zero byte.
    const QByteArray name = encode(imageFile).right(LO_NAME_SIZE - 1);
    std::memcpy(config.info.lo_file_name, name.constData(), static_cast<size_t>(name.size()));
    // LOOP_CTL_GET_FREE only names a free device; another process can configure it before this
    // one, which LOOP_CONFIGURE reports as EBUSY. Each retry asks for a fresh number, up to
    // attachAttempts times.
    for (int attempt = 0; attempt < attachAttempts; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            throw fail(MountError::Reason::MountFailed,
                       QStringLiteral("no free loop device (%1)").arg(core::systemReason(errno)));
        }
        const QByteArray devicePath = "/dev/loop" + QByteArray::number(number);
        // This descriptor closes when the attempt ends; after a successful mount the mount is the
        // device's only user, so autoclear detaches it at unmount.
        const core::FileDescriptor device(::open(devicePath.constData(), O_RDWR | O_CLOEXEC));
        if (!device.valid()) {
            throw fail(MountError::Reason::MountFailed,
                       QStringLiteral("%1: %2").arg(QString::fromLatin1(devicePath),
                                                    core::systemReason(errno)));
        }
        if (::ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY) {
                continue; // another process took this device first
            }
            throw fail(MountError::Reason::MountFailed,
                       QStringLiteral("%1 could not be attached (%2)")
                           .arg(QString::fromLatin1(devicePath), core::systemReason(errno)));
        }
        // nodev for every mount; a read-only mount also gets nosuid, a read-write one keeps setuid
        // files.
        const unsigned long flags = MS_NODEV | (readOnly ? MS_RDONLY | MS_NOSUID : 0);
        // The loop device turns a discard, and the zeroing of inode tables, into holes punched
        // in the image: blocks given back that a later write would take again with root's
        // rights. The tables of an image made sparse read as zeros anyway.
        const char *options = readOnly ? nullptr : "nodiscard,noinit_itable";
        if (::mount(devicePath.constData(), encode(mountPoint).constData(), "ext4", flags, options)
            != 0) {
            // Closing the device detaches it again (autoclear).
            throw fail(MountError::Reason::MountFailed, mountFailure(errno));
        }
        // The device descriptor closes here, leaving the mount as what keeps the device attached.
        return;
    }
    throw fail(MountError::Reason::MountFailed,
               QStringLiteral("every free loop device was taken by another process"));
}

// Opens the image read-only or read-write to match the access, then goes the same way as a caller
// that brings its own descriptor; a failed open is NotAFile with the errno text.
void mountBlocking(const QString &imageFile,
                   const QString &mountPoint,
                   LoopMount::Access access,
                   const core::TrustedFileSystem &trustedFileSystem)
{
    const bool readOnly = access == LoopMount::Access::ReadOnly;
    const core::FileDescriptor image(
        ::open(encode(imageFile).constData(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!image.valid()) {
        throw MountError(
            MountError::Reason::NotAFile, imageFile, mountPoint, core::systemReason(errno));
    }
    mountOpened(image, imageFile, mountPoint, access, trustedFileSystem);
}

// What was mounted at a mount point, for the wait after unmounting.
struct LoopDevice
{
    // "/sys/dev/block/MAJOR:MINOR", a link to the device's sysfs folder whose last part is the
    // device's name.
    QString sysfsFolder;
    QString device;
    QString backingFile;
    // The backing file's device and inode when the mount was taken down; stillAttached compares
    // against it, so a device meanwhile reused for another file counts as let go.
    FileIdentity file;
};

// The device behind the mount point is read before umount2, since afterwards the mount point no
// longer shows it. The result is empty when the mount is not on a loop device or its backing file
// cannot be read; unmount then returns without waiting.
std::optional<LoopDevice> unmountBlocking(const QString &mountPoint)
{
    struct stat info
    {};
    // A path that is not a mount root, or that cannot be stat'ed, is NotMounted.
    if (!LoopMount::isMountPoint(mountPoint)
        || ::stat(encode(mountPoint).constData(), &info) != 0) {
        throw MountError(MountError::Reason::NotMounted, {}, mountPoint, {});
    }
    std::optional<LoopDevice> loop;
    if (::major(info.st_dev) == loopMajor) {
        LoopDevice candidate;
        candidate.sysfsFolder = QStringLiteral("/sys/dev/block/%1:%2")
                                    .arg(::major(info.st_dev))
                                    .arg(::minor(info.st_dev));
        // The canonical path of "/sys/dev/block/7:3" ends in "loop3", which gives "/dev/loop3".
        candidate.device = QStringLiteral("/dev/")
                           + QFileInfo(candidate.sysfsFolder).canonicalFilePath().section('/', -1);
        if (const auto file
            = core::loopBackingFile(candidate.sysfsFolder, &candidate.backingFile)) {
            candidate.file = *file;
            loop = candidate;
        }
    }
    // UMOUNT_NOFOLLOW refuses to follow a symbolic link at the mount point; EBUSY is reported as
    // "it is busy", other errors by their system text.
    if (::umount2(encode(mountPoint).constData(), UMOUNT_NOFOLLOW) != 0) {
        const int error = errno;
        throw MountError(MountError::Reason::UnmountFailed,
                         {},
                         mountPoint,
                         error == EBUSY ? QStringLiteral("it is busy") : core::systemReason(error));
    }
    return loop;
}

// The StillAttached detail: the device, its file and what still holds it (where its file system
// is still mounted, which processes have it open).
QString stillHolding(const LoopDevice &loop, const QStringList &mounts, QStringList processes)
{
    // Any mounts elsewhere come first in the list, before the processes that have the device open.
    if (!mounts.isEmpty()) {
        processes.prepend(QStringLiteral("mounted ") + mounts.join(QStringLiteral(", ")));
    }
    if (processes.isEmpty()) {
        return QStringLiteral("%1 still holds %2 (is it mounted somewhere else?)")
            .arg(loop.device, loop.backingFile);
    }
    return QStringLiteral("%1 still holds %2: it is still %3")
        .arg(loop.device, loop.backingFile, processes.join(QStringLiteral(", ")));
}

// True only while the device's current backing file has the recorded identity; no backing file, or
// another one, counts as let go.
bool stillAttached(const LoopDevice &loop)
{
    return core::loopBackingFile(loop.sysfsFolder) == loop.file;
}

// A device attached without autoclear (not by us) stays after the unmount: detach it.
void detachIfKept(const LoopDevice &loop)
{
    // Only an autoclear value of exactly "0" goes on; "1", or an unreadable value (empty), leaves
    // the device alone.
    if (readSysfs(loop.sysfsFolder + QStringLiteral("/loop/autoclear")) != "0") {
        return;
    }
    const core::FileDescriptor device(
        ::open(encode(loop.device).constData(), O_RDONLY | O_CLOEXEC));
    // The identity is checked again right before LOOP_CLR_FD, so a device let go and reused in
    // between is not detached. The ioctl result is not checked; the wait in unmount reports a
    // device that stays.
    if (device.valid() && stillAttached(loop)) {
        ::ioctl(device.get(), LOOP_CLR_FD, 0);
    }
}

} // namespace

// fstat on the descriptor judges the opened file itself, not whatever its name leads to now. The
// checks run in order: regular file, own image (strangerDetail says why not), then the trusted
// file system. The returned stat gives mountOpened the identity for its attachment check.
struct stat LoopMount::requireOwnImage(const core::FileDescriptor &image,
                                       const QString &imageName,
                                       const core::TrustedFileSystem &trustedFileSystem)
{
    struct stat file
    {};
    if (::fstat(image.get(), &file) != 0 || !S_ISREG(file.st_mode)) {
        throw MountError(MountError::Reason::NotAFile,
                         imageName,
                         {},
                         QStringLiteral("it is not a regular file"));
    }
    if (!core::isOwnImage(file)) {
        throw MountError(MountError::Reason::NotOwnImage, imageName, {}, strangerDetail(file));
    }
    if (const std::optional<QString> untrusted = trustedFileSystem.whyUntrusted(image.get())) {
        throw MountError(MountError::Reason::NotOwnImage, imageName, {}, *untrusted);
    }
    return file;
}

// The message is built from the arguments before they are moved into the members; `detail` is only
// kept in the message.
MountError::MountError(Reason reason, QString imageFile, QString mountPoint, const QString &detail)
    : Error(describe(reason, imageFile, mountPoint, detail))
    , m_reason(reason)
    , m_imageFile(std::move(imageFile))
    , m_mountPoint(std::move(mountPoint))
{}

// pollInterval: time between sysfs checks; releaseLimit: time between looks at what holds the
// device; letGoLimit: time after the unmount before StillAttached is thrown.
LoopMount::LoopMount(std::chrono::milliseconds pollInterval,
                     std::chrono::milliseconds releaseLimit,
                     std::chrono::milliseconds letGoLimit)
    : m_pollInterval(pollInterval)
    , m_releaseLimit(releaseLimit)
    , m_letGoLimit(letGoLimit)
{}

QCoro::Task<void> LoopMount::mount(QString imageFile,
                                   QString mountPoint,
                                   Access access,
                                   core::TrustedFileSystem trustedFileSystem) const
{
    // The work holds its own copies of all it uses while it runs away from the caller's coroutine.
    auto work = [imageFile = std::move(imageFile),
                 mountPoint = std::move(mountPoint),
                 access,
                 trustedFileSystem = std::move(trustedFileSystem)] {
        mountBlocking(imageFile, mountPoint, access, trustedFileSystem);
    };
    co_await detail::runBlocking(std::move(work));
}

QCoro::Task<void> LoopMount::mount(std::shared_ptr<const core::FileDescriptor> image,
                                   QString imageName,
                                   QString mountPoint,
                                   Access access,
                                   core::TrustedFileSystem trustedFileSystem) const
{
    // The shared pointer keeps the descriptor open while the work runs, even if the caller drops
    // its own pointer.
    auto work = [image = std::move(image),
                 imageName = std::move(imageName),
                 mountPoint = std::move(mountPoint),
                 access,
                 trustedFileSystem = std::move(trustedFileSystem)] {
        mountOpened(*image, imageName, mountPoint, access, trustedFileSystem);
    };
    co_await detail::runBlocking(std::move(work));
}

QCoro::Task<void> LoopMount::unmount(QString mountPoint) const
{
    // The limits are copied when the call starts, so the whole wait uses the values of that
    // moment.
    const auto pollInterval = m_pollInterval;
    const auto releaseLimit = m_releaseLimit;
    const auto letGoLimit = m_letGoLimit;
    auto work = [mountPoint] { return unmountBlocking(mountPoint); };
    const std::optional<LoopDevice> loop = co_await detail::runBlocking(std::move(work));
    if (!loop) {
        co_return;
    }
    // A device attached without autoclear would never let go by itself; it is detached before the
    // wait.
    if (stillAttached(*loop)) {
        detachIfKept(*loop);
    }
    // The device lets go with its last opener: at once, or when a program that has it open for a
    // while (a probe of the desktop's device manager, say) closes it, however busy the machine.
    // Only a mount elsewhere that stays from one look to the next holds it for good.
    const auto unmounted = std::chrono::steady_clock::now();
    // The first look is one releaseLimit after the unmount. With releaseLimit 500 ms and
    // pollInterval 50 ms, about ten sysfs checks pass before /proc is scanned.
    auto nextLook = unmounted + releaseLimit;
    bool mountedElsewhere = false;
    while (stillAttached(*loop)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLook) {
            const QByteArray numbers = QFileInfo(loop->sysfsFolder).fileName().toLatin1();
            auto look = [numbers] {
                return std::pair(LoopMount::mountsHolding(numbers),
                                 LoopMount::processesHolding(numbers));
            };
            // The scan runs as blocking work; the device may let go while it runs, which the check
            // below catches before any error is thrown.
            const auto [mounts, processes] = co_await detail::runBlocking(std::move(look));
            if (!stillAttached(*loop)) {
                co_return;
            }
            // A mount elsewhere that is seen at two looks in a row is taken as holding the device
            // for good; one seen once may still go. Otherwise the wait lasts until letGoLimit
            // after the unmount: with 10 s, a process holding the device open delays the error up
            // to about 10 s.
            const bool heldForGood = (mountedElsewhere && !mounts.isEmpty())
                                     || std::chrono::steady_clock::now() - unmounted >= letGoLimit;
            if (heldForGood) {
                throw MountError(MountError::Reason::StillAttached,
                                 loop->backingFile,
                                 mountPoint,
                                 stillHolding(*loop, mounts, processes));
            }
            // What this look saw decides, at the next look, whether a mount elsewhere has stayed.
            mountedElsewhere = !mounts.isEmpty();
            nextLook = std::chrono::steady_clock::now() + releaseLimit;
        }
        co_await QCoro::sleepFor(pollInterval);
    }
}

// `numbers` "7:3" becomes a dev_t; any other shape gives no holders. A process holds the device
// when its cwd, root or an open descriptor lies on that file system (st_dev) or is that block
// device node (st_rdev). A path that cannot be stat'ed counts as not holding.
QStringList LoopMount::processesHolding(const QByteArray &numbers)
{
    const QList<QByteArray> parts = numbers.split(':');
    if (parts.size() != 2) {
        return {};
    }
    const dev_t device = ::makedev(parts.at(0).toUInt(), parts.at(1).toUInt());
    const auto onDevice = [device](const QByteArray &path) {
        struct stat info
        {};
        return ::stat(path.constData(), &info) == 0
               && (info.st_dev == device || (S_ISBLK(info.st_mode) && info.st_rdev == device));
    };
    QStringList holders;
    const QStringList entries
        = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isProcess = false;
        // Only numeric entries are processes; others such as "self" are skipped.
        entry.toUInt(&isProcess);
        if (!isProcess) {
            continue;
        }
        const QByteArray folder = "/proc/" + entry.toLatin1();
        // The descriptors are listed only when cwd or root do not already show the process as a
        // holder.
        bool holds = onDevice(folder + "/cwd") || onDevice(folder + "/root");
        const QStringList descriptors
            = holds ? QStringList()
                    : QDir(QString::fromLatin1(folder + "/fd")).entryList(QDir::System);
        for (const QString &descriptor : descriptors) {
            if (onDevice(folder + "/fd/" + descriptor.toLatin1())) {
                holds = true;
                break;
            }
        }
        if (holds) {
            holders.append(
                QStringLiteral("held open by process %1 (%2)").arg(entry, processName(folder)));
        }
    }
    return holders;
}

// The own mount table is read first and each of its points given as "at ...". Then one process per
// other mount namespace is read, the first three named and the rest counted. The tables share
// tableBudget bytes: with 1 MiB and tables of 300 KiB, three are read whole, the fourth is cut at
// 124 KiB, and every later namespace is only counted as not looked at.
QStringList LoopMount::mountsHolding(const QByteArray &numbers, qint64 tableBudget)
{
    constexpr qsizetype namedNamespaces = 3;
    constexpr qint64 largestTable = qint64{1} << 22;
    QStringList holders;
    for (const QString &point : mountPointsIn(readProcessFile("/proc/self/mountinfo"), numbers)) {
        holders.append(QStringLiteral("at %1").arg(point));
    }
    // The own namespace is marked as seen, since its table was read above.
    QSet<QByteArray> seen{mountNamespaceLink("/proc/self/ns/mnt")};
    qsizetype named = 0;
    qsizetype unnamed = 0;
    qsizetype unread = 0;
    const QStringList entries
        = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isProcess = false;
        entry.toUInt(&isProcess);
        const QByteArray folder = "/proc/" + entry.toLatin1();
        // Entries that are not processes, and links that cannot be read, give an empty name and
        // are skipped.
        const QByteArray space = isProcess ? mountNamespaceLink(folder + "/ns/mnt") : QByteArray();
        if (space.isEmpty() || seen.contains(space)) {
            continue;
        }
        seen.insert(space);
        // Each table costs the kernel its making: the namespaces past the budget are only counted.
        if (tableBudget <= 0) {
            ++unread;
            continue;
        }
        const QByteArray table
            = readProcessFile(folder + "/mountinfo", std::min(largestTable, tableBudget));
        // At least one byte is charged, so that even empty reads use up the budget.
        tableBudget -= std::max<qint64>(table.size(), 1);
        if (mountPointsIn(table, numbers).isEmpty()) {
            continue;
        }
        if (named < namedNamespaces) {
            holders.append(QStringLiteral("in the mount namespace of process %1 (%2)")
                               .arg(entry, processName(folder)));
            ++named;
        } else {
            ++unnamed;
        }
    }
    if (unnamed > 0) {
        holders.append(QStringLiteral("in %1 more mount namespaces").arg(unnamed));
    }
    if (unread > 0) {
        holders.append(
            QStringLiteral("perhaps in some of %1 more mount namespaces that were not looked at")
                .arg(unread));
    }
    return holders;
}

// AT_SYMLINK_NOFOLLOW judges a symbolic link at the path itself, and AT_NO_AUTOMOUNT keeps an
// automount point from being mounted by the look. A failed statx, such as for a missing path,
// reads as "not a mount point".
bool LoopMount::isMountPoint(const QString &path)
{
    struct statx info
    {};
    if (::statx(AT_FDCWD,
                encode(path).constData(),
                AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS,
                &info)
        != 0) {
        return false;
    }
    // Kernels report mount roots since 5.8; this build needs 5.10.
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

QStringList LoopMount::loopDevicesOf(const QString &file)
{
    QStringList devices;
    // A file that cannot be stat'ed has no devices.
    if (const auto identity = identityOf(encode(file))) {
        for (const core::LoopAttachment &attachment : core::loopAttachmentsOf(*identity)) {
            devices.append(attachment.device);
        }
    }
    return devices;
}

// Asks every attached loop device which file it holds. A device that can be opened answers by
// device and inode through LOOP_GET_STATUS64; otherwise the sysfs backing file name is used, which
// only holds while that name leads to the file.
QStringList LoopMount::holdersOf(const FileIdentity &file)
{
    QStringList holders;
    const QDir blocks(QStringLiteral("/sys/block"));
    const QStringList names
        = blocks.entryList({QStringLiteral("loop*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString sysfsFolder = blocks.filePath(name);
        // An empty backing_file, or one that cannot be read, means nothing is attached.
        if (readSysfs(sysfsFolder + QStringLiteral("/loop/backing_file")).isEmpty()) {
            continue; // nothing attached
        }
        const QString device = QStringLiteral("/dev/") + name;
        // The device's own word for its file holds when the file was renamed or its name
        // removed; the name it shows, only while it still leads there.
        const core::FileDescriptor opened(::open(encode(device).constData(), O_RDONLY | O_CLOEXEC));
        loop_info64 held{};
        const bool holds
            = opened.valid() && ::ioctl(opened.get(), LOOP_GET_STATUS64, &held) == 0
                  ? held.lo_device == quint64(file.device) && held.lo_inode == quint64(file.inode)
                  : core::loopBackingFile(sysfsFolder) == file;
        if (holds) {
            holders.append(QStringLiteral("the loop device %1").arg(deviceWithItsMounts(device)));
        }
    }
    return holders;
}

// Picks devices by the backing file name in sysfs; the added '/' keeps "/a/b" from matching
// "/a/bc/...". A device is detached only when the name still leads, without following links, to
// the very file it holds and that file is not an own image; each skip or failure is reported in
// words.
QStringList LoopMount::detachStrangeImagesBelow(const QString &folder)
{
    QStringList report;
    const QString below = QDir::cleanPath(folder) + u'/';
    const QDir blocks(QStringLiteral("/sys/block"));
    const QStringList names
        = blocks.entryList({QStringLiteral("loop*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString sysfsFolder = blocks.filePath(name);
        const QString backing
            = QFile::decodeName(readSysfs(sysfsFolder + QStringLiteral("/loop/backing_file")));
        if (!backing.startsWith(below)) {
            continue;
        }
        const QString device = QStringLiteral("/dev/") + name;
        core::FileDescriptor opened(::open(encode(device).constData(), O_RDONLY | O_CLOEXEC));
        loop_info64 held{};
        // A device that cannot be opened or queried is reported and left as it is.
        if (!opened.valid() || ::ioctl(opened.get(), LOOP_GET_STATUS64, &held) != 0) {
            const int error = errno;
            report.append(QStringLiteral("The loop device %1, which holds %2, cannot be examined: "
                                         "%3.")
                              .arg(device, backing, core::systemReason(error)));
            continue;
        }
        // The file the device holds, judged only when the name still leads to it: the user may
        // have put something else there.
        struct stat file
        {};
        // lstat does not follow a symbolic link put at that name, and device and inode must equal
        // what the loop device holds.
        if (::lstat(encode(backing).constData(), &file) != 0 || !S_ISREG(file.st_mode)
            || static_cast<quint64>(file.st_dev) != held.lo_device
            || static_cast<quint64>(file.st_ino) != held.lo_inode) {
            report.append(QStringLiteral("The loop device %1 is left attached: %2 is no longer "
                                         "the file it holds.")
                              .arg(device, backing));
            continue;
        }
        // An own image attached below the folder is left alone and not reported.
        if (core::isOwnImage(file)) {
            continue;
        }
        if (::ioctl(opened.get(), LOOP_CLR_FD, 0) != 0) {
            const int error = errno;
            report.append(QStringLiteral("The loop device %1 could not let go of %2: %3.")
                              .arg(device, backing, core::systemReason(error)));
            continue;
        }
        // A device that is still mounted somewhere is only marked, and let go with its last user;
        // one that is not lets go when this descriptor closes, or soon after when another
        // program has it open for a moment (one that looks for a free device, say).
        opened.close();
        const auto stillHeld = [&] {
            return core::loopBackingFile(sysfsFolder) == FileIdentity{file.st_dev, file.st_ino};
        };
        // Checked at once, then every letGoInterval up to letGoAttempts times while the device
        // still holds the file.
        bool kept = stillHeld();
        for (int attempt = 0; kept && attempt < letGoAttempts; ++attempt) {
            std::this_thread::sleep_for(letGoInterval);
            kept = stillHeld();
        }
        report.append(kept ? QStringLiteral("The loop device %1 holds %2, which an earlier version "
                                            "attached, and stays in use (mounted in another mount "
                                            "namespace, such as a container that an earlier "
                                            "service process started, or held by a process): it "
                                            "lets go of the image when that ends.")
                                 .arg(device, backing)
                           : QStringLiteral("The loop device %1 let go of %2, which an earlier "
                                            "version attached.")
                                 .arg(device, backing));
    }
    return report;
}

} // namespace tavolen::containers
