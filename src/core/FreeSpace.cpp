/*
 * Measures the space that users other than root may still use on a file system and turns a
 * shortfall into a NoSpaceError whose message says what was needed and what is free. of() and
 * leaves() read fstatvfs's counts for unprivileged users, and require() checks a need against that
 * total after the kept bytes are taken out. allocate() reserves an image's room with the user's
 * rights, either over its whole length or only where a source file holds data. If the kernel
 * refuses, giveBack() returns the reserved but unwritten extents, and it does this only after
 * claim() has taken the image's lock. File systems that cannot allocate ahead are checked by
 * allocate() and requireRoomAhead(), which refuse them if they keep blocks for root.
 */
#include "core/FreeSpace.h"

#include "core/ActingAsUser.h"
#include "core/Files.h"
#include "core/TrustedFileSystem.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <span>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>
#include <vector>

namespace tavolen::core {

namespace {

// The message has three endings. When keptBytes is 0, the free count is stated as it is. When
// nothing is left beyond the kept bytes, both counts are stated. Otherwise only the surplus is
// stated: with 1 GiB free and 256 MiB kept, it reads "768 MiB free beyond the 256 MiB kept free".
QString describe(const QString &subject,
                 const QString &path,
                 quint64 neededBytes,
                 quint64 freeBytes,
                 quint64 keptBytes)
{
    QString text = QStringLiteral("%1 needs %2 on the file system of %3, ")
                       .arg(subject, FreeSpace::sizeText(neededBytes), path);
    if (keptBytes == 0) {
        text += QStringLiteral("which has %1 free for users other than root")
                    .arg(FreeSpace::sizeText(freeBytes));
    } else if (freeBytes <= keptBytes) {
        text += QStringLiteral("which has %1 free, no more than the %2 kept free")
                    .arg(FreeSpace::sizeText(freeBytes), FreeSpace::sizeText(keptBytes));
    } else {
        text
            += QStringLiteral("which has %1 free beyond the %2 kept free")
                   .arg(FreeSpace::sizeText(freeBytes - keptBytes), FreeSpace::sizeText(keptBytes));
    }
    return text + QStringLiteral(": make room and try again.");
}

// Where nothing can be held ahead, root's writes take what the kernel gives root, which is no
// more than the user could take only where nothing is kept for root. Throws FileError.
void refuseRootsWritesWithoutRoom(int file, const QString &shownPath)
{
    struct statvfs space
    {};
    if (::fstatvfs(file, &space) != 0) {
        throw FileError(shownPath, systemReason(errno));
    }
    // f_bfree is larger than f_bavail exactly when blocks are reserved for root. When the two are
    // equal, root's writes can take no more than the user could, so the file system passes.
    if (space.f_bfree > space.f_bavail) {
        throw FileError(shownPath,
                        QStringLiteral("The file system %1 cannot hold an image's room ahead (as "
                                       "ext2 and ext3 cannot), and keeps blocks for root that "
                                       "root's writes into the image would take. Projects run "
                                       "where the runtime directory lies on ext4, XFS or Btrfs.")
                            .arg(TrustedFileSystem::describe(file)));
    }
}

} // namespace

NoSpaceError::NoSpaceError(
    const QString &subject, QString path, quint64 neededBytes, quint64 freeBytes, quint64 keptBytes)
    : Error(describe(subject, path, neededBytes, freeBytes, keptBytes))
    , m_path(std::move(path))
    , m_neededBytes(neededBytes)
    , m_freeBytes(freeBytes)
    , m_keptBytes(keptBytes)
{}

FreeSpace::FreeSpace(QString path, quint64 bytes, std::optional<quint64> entries)
    : m_path(std::move(path))
    , m_bytes(bytes)
    , m_entries(entries)
{}

// The byte count is f_bavail times f_frsize, so 1000 available fragments of 4096 bytes give
// 4,096,000 bytes. When f_files is 0, inodes are made as needed, so no entry count is given.
FreeSpace FreeSpace::of(int descriptor, const QString &shownPath)
{
    struct statvfs space
    {};
    if (::fstatvfs(descriptor, &space) != 0) {
        throw FileError(shownPath, systemReason(errno));
    }
    // f_bavail and f_favail, never f_bfree and f_ffree: those count what is kept for root.
    return FreeSpace(shownPath,
                     quint64{space.f_bavail} * space.f_frsize,
                     space.f_files > 0 ? std::optional<quint64>(space.f_favail) : std::nullopt);
}

quint64 FreeSpace::usableBytes(quint64 keptBytes) const noexcept
{
    // The result is clamped, so a kept amount larger than the free amount gives 0 instead of
    // wrapping around. With 100 MiB free and 256 MiB kept, the usable amount is 0.
    return m_bytes - std::min(m_bytes, keptBytes);
}

void FreeSpace::require(const QString &subject, quint64 neededBytes, quint64 keptBytes) const
{
    if (neededBytes > usableBytes(keptBytes)) {
        throw NoSpaceError(subject, m_path, neededBytes, m_bytes, keptBytes);
    }
}

void FreeSpace::allocate(int image,
                         const UserIdentity *user,
                         const QString &shownPath,
                         const QString &subject,
                         int likeSource)
{
    struct stat status
    {};
    if (::fstat(image, &status) != 0) {
        throw FileError(shownPath, systemReason(errno));
    }
    // A negative size is treated as 0, so no range below is negative.
    const off_t length = std::max<off_t>(status.st_size, 0);
    // The ranges to hold: the whole length, or where the source holds data.
    std::vector<std::pair<off_t, off_t>> ranges;
    // With no source, data is -1. When SEEK_DATA fails with ENXIO, the source has no data at all,
    // so the range list stays empty and nothing is allocated. Any other failure falls back to the
    // whole length.
    off_t data = likeSource < 0 ? -1 : ::lseek(likeSource, 0, SEEK_DATA);
    // A source whose holes cannot be told: the whole length.
    if (data < 0 && (likeSource < 0 || errno != ENXIO)) {
        ranges.emplace_back(0, length);
    } else {
        while (data >= 0 && data < length) {
            // The hole is clamped to the image's length. If lseek fails it returns -1, the minimum
            // stays at or below data, and the loop stops. For example, a source with data in
            // 0..4096 and a hole up to 8192 gives the range (0, 4096).
            const off_t hole = std::min(::lseek(likeSource, data, SEEK_HOLE), length);
            if (hole <= data) {
                break;
            }
            ranges.emplace_back(data, hole - data);
            // Past the last data, SEEK_DATA fails with -1, which ends the loop.
            data = ::lseek(likeSource, hole, SEEK_DATA);
        }
    }
    // errno is copied inside the scope, so nothing done when ActingAsUser ends can change the
    // error that is reported.
    int error = 0;
    {
        const ActingAsUser asUser(user);
        for (const auto &[offset, size] : ranges) {
            // Empty ranges are skipped because fallocate rejects a zero length. The first failure
            // stops the loop.
            if (size > 0 && ::fallocate(image, 0, offset, size) != 0) {
                error = errno;
                break;
            }
        }
    }
    // The shortfall is the bytes wanted less the bytes the image already held before allocation.
    // For a 10 GiB image that held 2 GiB, it is 8 GiB. The free count is measured after giving
    // back, and kept is passed as 0, so the message reports what is free for users other than
    // root.
    if (error == ENOSPC || error == EDQUOT) {
        quint64 wanted = 0;
        for (const auto &[offset, size] : ranges) {
            wanted += quint64(size);
        }
        const quint64 held = heldBytes(status);
        // What was taken before the refusal goes back: the image keeps only what it held.
        giveBack(image, shownPath);
        const quint64 free = of(image, shownPath).bytes();
        throw NoSpaceError(subject, shownPath, wanted - std::min(wanted, held), free, 0);
    }
    // When the file system cannot allocate ahead, the call returns normally with nothing held,
    // unless blocks are reserved for root.
    if (error == EOPNOTSUPP) {
        refuseRootsWritesWithoutRoom(image, shownPath);
    } else if (error != 0) {
        throw FileError(shownPath, systemReason(error));
    }
}

void FreeSpace::requireRoomAhead(int file, const UserIdentity *user, const QString &shownPath)
{
    int error = 0;
    {
        const ActingAsUser asUser(user);
        // A one-byte allocation at offset 0 with KEEP_SIZE leaves the length unchanged. Only
        // EOPNOTSUPP is acted on, and every other failure is ignored.
        if (::fallocate(file, FALLOC_FL_KEEP_SIZE, 0, 1) != 0) {
            error = errno;
        }
    }
    if (error == EOPNOTSUPP) {
        refuseRootsWritesWithoutRoom(file, shownPath);
    }
}

bool FreeSpace::claim(int image, const QString &shownPath)
{
    // The lock belongs to the open file description, so a second call through the same description
    // succeeds again.
    if (::flock(image, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    // EWOULDBLOCK means another open description holds the lock. This is a normal outcome, not an
    // error.
    if (errno == EWOULDBLOCK) {
        return false;
    }
    throw FileError(shownPath, systemReason(errno));
}

quint64 FreeSpace::giveBack(int image, const QString &shownPath)
{
    // A writer holds it, and the room it was allocated.
    if (!claim(image, shownPath)) {
        return 0;
    }
    // The buffer is made of 64-bit words and rounded up, so the fiemap structure and its extents
    // are aligned for their 64-bit fields.
    constexpr std::size_t batch = 256;
    // fiemap ends in a flexible array of extents: a buffer of the structure and a batch of them.
    std::vector<std::uint64_t> buffer(
        (sizeof(fiemap) + batch * sizeof(fiemap_extent) + sizeof(std::uint64_t) - 1)
        / sizeof(std::uint64_t));
    auto *map = reinterpret_cast<fiemap *>(buffer.data());
    quint64 given = 0;
    std::uint64_t start = 0;
    for (;;) {
        // The buffer is zeroed on each round because the kernel fills in the extents and the
        // mapped count, and the fields left unset must be zero.
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = start;
        // The length covers everything from start to the largest offset FIEMAP accepts, that is,
        // the rest of the file.
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        // Data still in the page cache is written first: an extent stays unwritten until then,
        // and punching it would drop that data.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = batch;
        if (::ioctl(image, FS_IOC_FIEMAP, map) != 0) {
            // No extents to tell (tmpfs): nothing was allocated ahead there either.
            if (errno == EOPNOTSUPP || errno == ENOTTY) {
                return given;
            }
            throw FileError(shownPath, systemReason(errno));
        }
        if (map->fm_mapped_extents == 0) {
            return given;
        }
        const std::span extents(map->fm_extents, map->fm_mapped_extents);
        for (const fiemap_extent &extent : extents) {
            // Written extents hold data, so only unwritten ones are punched.
            if ((extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) == 0) {
                continue;
            }
            if (::fallocate(image,
                            FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            off_t(extent.fe_logical),
                            off_t(extent.fe_length))
                != 0) {
                throw FileError(shownPath, systemReason(errno));
            }
            given += extent.fe_length;
        }
        // extents cannot be empty here, because the zero-extent case has already returned.
        const fiemap_extent &last = extents.back();
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
            return given;
        }
        // The next batch begins right after the last extent. An extent at 1,048,576 of length
        // 65,536 makes the next start 1,114,112.
        start = last.fe_logical + last.fe_length;
    }
}

bool FreeSpace::leaves(int descriptor, quint64 neededBytes, quint64 keptBytes) noexcept
{
    struct statvfs space
    {};
    if (::fstatvfs(descriptor, &space) != 0) {
        // If the file system cannot be measured, the answer is "no room" and nothing is thrown.
        return false;
    }
    return FreeSpace({}, quint64{space.f_bavail} * space.f_frsize, std::nullopt)
               .usableBytes(keptBytes)
           >= neededBytes;
}

quint64 FreeSpace::heldBytes(const struct stat &status) noexcept
{
    // st_blocks counts 512-byte units whatever the file system's block size is, so 8 blocks equal
    // 4096 bytes.
    return quint64(std::max<blkcnt_t>(status.st_blocks, 0)) * 512;
}

quint64 FreeSpace::stillToFill(const struct stat &status) noexcept
{
    const quint64 length = quint64(std::max<off_t>(status.st_size, 0));
    // A file holding more blocks than its length needs gives 0. A 10 GiB image holding 3 GiB gives
    // 7 GiB.
    return length - std::min(length, heldBytes(status));
}

QString FreeSpace::sizeText(quint64 bytes)
{
    constexpr std::array units{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes == 1) {
        return QStringLiteral("1 byte");
    }
    if (bytes < 1024) {
        return QStringLiteral("%1 bytes").arg(bytes);
    }
    // Tenths of the largest unit that leaves a whole number of at least 1.
    std::size_t unit = 0;
    quint64 scale = 1024;
    // The loop grows the unit while the whole count would still be 1024 or more, stopping at EiB.
    // For 1,610,612,736 bytes it moves from KiB to MiB to GiB and stops at 1 whole GiB.
    while (unit + 1 < units.size() && bytes / scale >= 1024) {
        scale *= 1024;
        ++unit;
    }
    // The remainder is rounded to the nearest tenth. For 1,610,612,736 bytes, (536,870,912 × 10 +
    // 536,870,912) / 1,073,741,824 gives 5, so the result is "1.5 GiB".
    const quint64 tenths = (bytes % scale * 10 + scale / 2) / scale;
    const quint64 whole = bytes / scale;
    // Rounding can carry into the next whole number. For 2047 bytes, (1023 × 10 + 512) / 1024
    // gives 10, so the result is "2 KiB".
    if (tenths == 10) {
        return QStringLiteral("%1 %2").arg(whole + 1).arg(QLatin1String(units.at(unit)));
    }
    // A tenth of 0 is dropped, so 4096 bytes read as "4 KiB".
    if (tenths == 0) {
        return QStringLiteral("%1 %2").arg(whole).arg(QLatin1String(units.at(unit)));
    }
    return QStringLiteral("%1.%2 %3").arg(whole).arg(tenths).arg(QLatin1String(units.at(unit)));
}

} // namespace tavolen::core
