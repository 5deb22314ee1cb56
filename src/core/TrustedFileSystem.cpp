#include "core/TrustedFileSystem.h"

#include "core/Error.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tavolen::core {

namespace {

// The mount table is read whole up to this bound.
constexpr qint64 largestMountTable = qint64{1} << 22;

// Where a file lies: its device, and its mount where the kernel tells it.
struct Place
{
    dev_t device = 0;
    std::optional<quint64> mount;
};

std::optional<Place> placeOf(int fd)
{
    struct stat info
    {};
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    Place place{info.st_dev, std::nullopt};
    struct statx extended
    {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0
        && (extended.stx_mask & STATX_MNT_ID) != 0) {
        place.mount = extended.stx_mnt_id;
    }
    return place;
}

// A file system as this process's mount table shows it: "at /media/a/stick (ext4 from
// /dev/loop3)", by its mount and else by its device; "of device 7:3" when neither is listed.
QString describePlace(const Place &place)
{
    const QByteArray numbers = QByteArray::number(::major(place.device)) + ':'
                               + QByteArray::number(::minor(place.device));
    QByteArray table;
    try {
        table = readRegularFile(QStringLiteral("/proc/self/mountinfo"), largestMountTable);
    } catch (const FileError &) {
        // Named by its device alone.
    }
    QString byDevice;
    for (const QByteArray &line : table.split('\n')) {
        const QByteArrayList fields = line.split(' ');
        const qsizetype separator = fields.indexOf("-");
        if (fields.size() < 5 || separator < 5 || separator + 2 >= fields.size()) {
            continue;
        }
        const QString shown = QStringLiteral("at %1 (%2 from %3)")
                                  .arg(decodeMountTableField(fields.at(4)),
                                       decodeMountTableField(fields.at(separator + 1)),
                                       decodeMountTableField(fields.at(separator + 2)));
        if (place.mount && fields.at(0).toULongLong() == *place.mount) {
            return shown;
        }
        if (byDevice.isEmpty() && fields.at(2) == numbers) {
            byDevice = shown;
        }
    }
    return byDevice.isEmpty() ? QStringLiteral("of device %1").arg(QString::fromLatin1(numbers))
                              : byDevice;
}

// How many devices deep a stack over a loop device is followed; deeper ones are refused.
constexpr int deepestStack = 8;

// A block device's name as sysfs gives it ("loop3", "dm-0"), from its folder there.
QString deviceName(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return QFileInfo(canonical.isEmpty() ? folder : canonical).fileName();
}

std::optional<QString>
whyDeviceFolderUntrusted(const QString &sysfs, const QString &folder, int depth);

std::optional<QString> whyDeviceUntrusted(const QString &sysfs, dev_t device, int depth)
{
    const QString folder
        = QStringLiteral("%1/dev/block/%2:%3").arg(sysfs).arg(::major(device)).arg(::minor(device));
    // No block device (tmpfs, proc and the like): nothing below it to write.
    if (!QFileInfo::exists(folder)) {
        return std::nullopt;
    }
    return whyDeviceFolderUntrusted(sysfs, folder, depth);
}

// Why the blocks of the loop device of sysfs folder `folder` are not root's alone: none when its
// backing file is a regular file of root's that nobody else may write, on a local file system
// whose own blocks are not untrusted in turn.
std::optional<QString> whyLoopUntrusted(const QString &sysfs, const QString &folder, int depth)
{
    const QString loop
        = QStringLiteral("the loop device %1, whose backing file ").arg(deviceName(folder));
    QString path;
    (void)loopBackingFile(folder, &path);
    if (path.isEmpty()) {
        return loop + QStringLiteral("cannot be found");
    }
    // Not followed: a link in the file's place says nothing of the file.
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info
    {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        return loop + QStringLiteral("%1 cannot be found (%2)").arg(path, systemReason(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return loop + QStringLiteral("%1 is not a regular file").arg(path);
    }
    if (info.st_uid != 0) {
        return loop
               + QStringLiteral("%1 belongs to user %2").arg(path, QString::number(info.st_uid));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return loop
               + QStringLiteral("%1 may be written by others (mode %2)")
                     .arg(path,
                          QStringLiteral("%1").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    if (std::optional<QString> foreign = foreignFileSystem(file.get())) {
        return loop + QStringLiteral("%1 %2").arg(path, *foreign);
    }
    if (std::optional<QString> below = whyDeviceUntrusted(sysfs, info.st_dev, depth + 1)) {
        return loop + QStringLiteral("%1 lies on %2").arg(path, *below);
    }
    return std::nullopt;
}

std::optional<QString>
whyDeviceFolderUntrusted(const QString &sysfs, const QString &folder, int depth)
{
    const QString name = deviceName(folder);
    if (depth > deepestStack) {
        return QStringLiteral("the device %1, stacked more than %2 devices deep")
            .arg(name, QString::number(deepestStack));
    }
    if (QFileInfo::exists(folder + QStringLiteral("/loop"))) {
        return whyLoopUntrusted(sysfs, folder, depth);
    }
    // A partition's blocks are those of the disk whose folder holds its own.
    if (QFileInfo::exists(folder + QStringLiteral("/partition"))) {
        const QString disk
            = QDir::cleanPath(QFileInfo(folder).canonicalFilePath() + QStringLiteral("/.."));
        if (std::optional<QString> below = whyDeviceFolderUntrusted(sysfs, disk, depth + 1)) {
            return QStringLiteral("the partition %1 of %2").arg(name, *below);
        }
    }
    const QDir slaves(folder + QStringLiteral("/slaves"));
    const QStringList under = slaves.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &slave : under) {
        if (std::optional<QString> below
            = whyDeviceFolderUntrusted(sysfs, slaves.filePath(slave), depth + 1)) {
            return QStringLiteral("the device %1 over %2").arg(name, *below);
        }
    }
    return std::nullopt;
}

} // namespace

TrustedFileSystem::TrustedFileSystem(FolderDescriptor folder)
    : m_folder(std::move(folder))
{}

QString TrustedFileSystem::defaultSysfs()
{
    return QStringLiteral("/sys");
}

std::optional<QString> TrustedFileSystem::whyBlocksUntrusted(dev_t device, const QString &sysfs)
{
    return whyDeviceUntrusted(sysfs, device, 0);
}

TrustedFileSystem TrustedFileSystem::ofHomeFolder(uid_t user, const QString &sysfs)
{
    const std::optional<QString> home = homeFolderOf(user);
    if (!home) {
        throw FileError(QStringLiteral("~%1").arg(user),
                        QStringLiteral("User %1 has no home folder, the only file system images "
                                       "are mounted from.")
                            .arg(user));
    }
    // The user database is root's, and so are the folders that lead to a home folder.
    std::optional<FolderDescriptor> folder;
    try {
        folder = FolderDescriptor::open(*home, std::nullopt, FolderDescriptor::Links::Follow);
    } catch (const FileError &error) {
        throw FileError(*home,
                        QStringLiteral("Images are mounted only from the file system of user "
                                       "%1's home folder, which cannot be opened: %2")
                            .arg(user)
                            .arg(error.description()));
    }
    struct stat info
    {};
    if (::fstat(folder->get(), &info) != 0) {
        throw FileError(*home, systemReason(errno));
    }
    // Homes mounted per user from an image file: whoever writes the file writes every owner.
    if (const std::optional<QString> why = whyBlocksUntrusted(info.st_dev, sysfs)) {
        throw FileError(*home,
                        QStringLiteral("Images are mounted only from the file system of user "
                                       "%1's home folder, which lies on %2, so no owner there "
                                       "shows that root made a file. Name a folder of root's on "
                                       "another file system with --trusted-file-system-anchor.")
                            .arg(user)
                            .arg(*why));
    }
    return TrustedFileSystem(std::move(*folder));
}

TrustedFileSystem TrustedFileSystem::ofOwnFolder(const QString &path)
{
    FolderDescriptor folder = FolderDescriptor::open(path, ::geteuid());
    struct stat info
    {};
    if (::fstat(folder.get(), &info) != 0) {
        throw FileError(path, systemReason(errno));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw FileError(path,
                        QStringLiteral("Others may write the folder (mode %1).")
                            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    return TrustedFileSystem(std::move(folder));
}

QString TrustedFileSystem::describe(int fd)
{
    const std::optional<Place> place = placeOf(fd);
    return place ? describePlace(*place) : QStringLiteral("that cannot be told");
}

std::optional<QString> TrustedFileSystem::whyUntrusted(int fd) const
{
    if (std::optional<QString> foreign = foreignFileSystem(fd)) {
        return foreign;
    }
    const std::optional<Place> file = placeOf(fd);
    const int error = errno;
    const std::optional<Place> trusted = placeOf(m_folder.get());
    if (!file || !trusted) {
        return QStringLiteral("lies on a file system that cannot be told (%1)")
            .arg(systemReason(file ? errno : error));
    }
    if (file->device == trusted->device
        || (file->mount && trusted->mount && *file->mount == *trusted->mount)) {
        return std::nullopt;
    }
    return QStringLiteral("lies on the file system %1, not on the one %2 that holds %3, the only "
                          "one where an owner shows that root made a file")
        .arg(describePlace(*file), describePlace(*trusted), m_folder.path());
}

} // namespace tavolen::core
