#pragma once

#include "core/Error.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <sys/stat.h>

namespace tavolen::core {

struct UserIdentity;

// A write refused because it would leave less free on a file system than is kept there.
class NoSpaceError : public Error
{
public:
    // `subject` (what needs the space, as a sentence starts) needs `neededBytes` on the file
    // system of `path`, which has `freeBytes` free, of which `keptBytes` stay free.
    NoSpaceError(const QString &subject,
                 QString path,
                 quint64 neededBytes,
                 quint64 freeBytes,
                 quint64 keptBytes);

    [[nodiscard]] const QString &path() const noexcept { return m_path; }
    [[nodiscard]] quint64 neededBytes() const noexcept { return m_neededBytes; }
    [[nodiscard]] quint64 freeBytes() const noexcept { return m_freeBytes; }
    [[nodiscard]] quint64 keptBytes() const noexcept { return m_keptBytes; }

private:
    QString m_path;
    quint64 m_neededBytes;
    quint64 m_freeBytes;
    quint64 m_keptBytes;
};

// The space that users other than root may still use on a file system: never the blocks it keeps
// for root, which root's own writes (and a loop device's) could take. Every image root makes,
// copies or lets grow for a user, and every blob it stores for them, first asks it through the
// user's FreeSpaceLedger, and leaves `keptBytes` free beyond what it needs. An image root writes
// for the user takes its room first with the user's rights (allocate()), and gives back what it
// did not write once the writing is over (giveBack()).
class FreeSpace
{
public:
    // What is kept free unless the service's configuration says otherwise.
    static constexpr quint64 defaultKeptBytes = quint64{256} * 1024 * 1024;

    // `bytes` and `entries` free on the file system of `path`, as measured.
    FreeSpace(QString path, quint64 bytes, std::optional<quint64> entries);
    // Of the file system of the open `descriptor`, named `shownPath` in errors.
    // Throws FileError.
    [[nodiscard]] static FreeSpace of(int descriptor, const QString &shownPath);

    // Bytes and entries (inodes) that users other than root may still use. No count of entries
    // for a file system that makes inodes as needed.
    [[nodiscard]] quint64 bytes() const noexcept { return m_bytes; }
    [[nodiscard]] std::optional<quint64> entries() const noexcept { return m_entries; }
    // What may be used while `keptBytes` stay free.
    [[nodiscard]] quint64 usableBytes(quint64 keptBytes) const noexcept;
    // Throws NoSpaceError (for `subject`) unless `neededBytes` more leave `keptBytes` free.
    void require(const QString &subject, quint64 neededBytes, quint64 keptBytes) const;
    // Whether `neededBytes` more leave `keptBytes` free there; false when that cannot be told.
    [[nodiscard]] static bool
    leaves(int descriptor, quint64 neededBytes, quint64 keptBytes) noexcept;

    // What an image of `status` (a sparse file) still takes as it fills up to its length: the
    // length less the blocks it holds.
    [[nodiscard]] static quint64 stillToFill(const struct stat &status) noexcept;
    // The blocks the file of `status` holds, in bytes (a copy of it holds as many).
    [[nodiscard]] static quint64 heldBytes(const struct stat &status) noexcept;

    // Allocates to the open image `image` (named `shownPath`) the blocks it does not hold yet,
    // as unwritten extents that read as zeros: over its whole length, or, with `likeSource`,
    // where that open file holds data. With the rights of `user` (ActingAsUser: their
    // file-system ids, no capabilities), so that the kernel refuses where it would refuse the
    // user, never taking the blocks kept for root; root's writes into the image then land in
    // blocks it holds. Throws NoSpaceError for `subject`, naming what it needed and what is
    // free, when the kernel refuses; FileError, UserRightsError. A file system that cannot
    // allocate ahead (ext2, ext3) holds nothing: where it keeps blocks for root, which root's
    // writes would take, FileError naming it, and nothing is allocated.
    static void allocate(int image,
                         const UserIdentity *user,
                         const QString &shownPath,
                         const QString &subject,
                         int likeSource = -1);
    // Refuses, as allocate() does, a file system that cannot hold room ahead and keeps blocks
    // for root, found by allocating a block past the end of `file` (open for writing there; the
    // block stays its own) with the rights of `user`. Throws FileError.
    static void requireRoomAhead(int file, const UserIdentity *user, const QString &shownPath);
    // Claims the open image `image` (named `shownPath`) for its writer: a lock on its open file
    // description, which a loop device attached through that description keeps with it until
    // it lets go, however this process ends. False while another open description holds it.
    // Throws FileError.
    static bool claim(int image, const QString &shownPath);
    // Gives back what allocate() took and nothing wrote: the image's unwritten extents (found
    // with FIEMAP, after its data is flushed) are punched out, so an image at rest holds only
    // what was written to it. Only under the image's claim (claim(), kept by `image` after):
    // nothing is given back while another writer holds it. For an image no loop device holds.
    // Returns the bytes given back. Throws FileError.
    static quint64 giveBack(int image, const QString &shownPath);

    // "900 bytes", "4 KiB", "1.5 GiB": a size for a message, to a tenth of its unit.
    [[nodiscard]] static QString sizeText(quint64 bytes);

private:
    QString m_path;
    quint64 m_bytes;
    std::optional<quint64> m_entries;
};

} // namespace tavolen::core
