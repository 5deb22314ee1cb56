#include "core/TrustedFileSystem.h"

#include "core/Error.h"
#include "core/Files.h"

#include <QByteArrayList>
#include <QFile>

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
QString describe(const Place &place)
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

} // namespace

TrustedFileSystem::TrustedFileSystem(FolderDescriptor folder)
    : m_folder(std::move(folder))
{}

TrustedFileSystem TrustedFileSystem::ofHomeFolder(uid_t user)
{
    const std::optional<QString> home = homeFolderOf(user);
    if (!home) {
        throw FileError(QStringLiteral("~%1").arg(user),
                        QStringLiteral("User %1 has no home folder, the only file system images "
                                       "are mounted from.")
                            .arg(user));
    }
    // The user database is root's, and so are the folders that lead to a home folder.
    try {
        return TrustedFileSystem(
            FolderDescriptor::open(*home, std::nullopt, FolderDescriptor::Links::Follow));
    } catch (const FileError &error) {
        throw FileError(*home,
                        QStringLiteral("Images are mounted only from the file system of user "
                                       "%1's home folder, which cannot be opened: %2")
                            .arg(user)
                            .arg(error.description()));
    }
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
        .arg(describe(*file), describe(*trusted), m_folder.path());
}

} // namespace tavolen::core
