#include "core/FreeSpace.h"

#include "core/Files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/statvfs.h>

namespace tavolen::core {

namespace {

QString describe(const QString &subject,
                 const QString &path,
                 quint64 neededBytes,
                 quint64 freeBytes,
                 quint64 keptBytes,
                 quint64 runningBytes)
{
    QString text = QStringLiteral("%1 needs %2 on the file system of %3, ")
                       .arg(subject, FreeSpace::sizeText(neededBytes), path);
    if (freeBytes <= keptBytes) {
        text += QStringLiteral("which has %1 free, no more than the %2 kept free")
                    .arg(FreeSpace::sizeText(freeBytes), FreeSpace::sizeText(keptBytes));
    } else {
        text
            += QStringLiteral("which has %1 free beyond the %2 kept free")
                   .arg(FreeSpace::sizeText(freeBytes - keptBytes), FreeSpace::sizeText(keptBytes));
    }
    if (runningBytes == 0) {
        return text + QStringLiteral(": make room and try again.");
    }
    return text
           + QStringLiteral(", of which the images of running containers may still take %1 as "
                            "they fill up: make room or stop a project and try again.")
                 .arg(FreeSpace::sizeText(runningBytes));
}

} // namespace

NoSpaceError::NoSpaceError(const QString &subject,
                           QString path,
                           quint64 neededBytes,
                           quint64 freeBytes,
                           quint64 keptBytes,
                           quint64 runningBytes)
    : Error(describe(subject, path, neededBytes, freeBytes, keptBytes, runningBytes))
    , m_path(std::move(path))
    , m_neededBytes(neededBytes)
    , m_freeBytes(freeBytes)
    , m_keptBytes(keptBytes)
    , m_runningBytes(runningBytes)
{}

FreeSpace::FreeSpace(QString path, quint64 bytes, std::optional<quint64> entries)
    : m_path(std::move(path))
    , m_bytes(bytes)
    , m_entries(entries)
{}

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
    return m_bytes - std::min(m_bytes, keptBytes);
}

void FreeSpace::require(const QString &subject,
                        quint64 neededBytes,
                        quint64 keptBytes,
                        quint64 runningBytes) const
{
    const quint64 usable = usableBytes(keptBytes);
    if (neededBytes > usable || runningBytes > usable - neededBytes) {
        throw NoSpaceError(subject, m_path, neededBytes, m_bytes, keptBytes, runningBytes);
    }
}

bool FreeSpace::leaves(int descriptor, quint64 neededBytes, quint64 keptBytes) noexcept
{
    struct statvfs space
    {};
    if (::fstatvfs(descriptor, &space) != 0) {
        return false;
    }
    return FreeSpace({}, quint64{space.f_bavail} * space.f_frsize, std::nullopt)
               .usableBytes(keptBytes)
           >= neededBytes;
}

quint64 FreeSpace::heldBytes(const struct stat &status) noexcept
{
    return quint64(std::max<blkcnt_t>(status.st_blocks, 0)) * 512;
}

quint64 FreeSpace::stillToFill(const struct stat &status) noexcept
{
    const quint64 length = quint64(std::max<off_t>(status.st_size, 0));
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
    while (unit + 1 < units.size() && bytes / scale >= 1024) {
        scale *= 1024;
        ++unit;
    }
    const quint64 tenths = (bytes % scale * 10 + scale / 2) / scale;
    const quint64 whole = bytes / scale;
    if (tenths == 10) {
        return QStringLiteral("%1 %2").arg(whole + 1).arg(QLatin1String(units.at(unit)));
    }
    if (tenths == 0) {
        return QStringLiteral("%1 %2").arg(whole).arg(QLatin1String(units.at(unit)));
    }
    return QStringLiteral("%1.%2 %3").arg(whole).arg(tenths).arg(QLatin1String(units.at(unit)));
}

} // namespace tavolen::core
