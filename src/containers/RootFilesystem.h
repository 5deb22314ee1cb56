#pragma once

#include "containers/SubordinateIds.h"
#include "core/CommandRunning.h"
#include "core/Error.h"
#include "core/FolderDescriptor.h"

#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace tavolen::containers {

// A root file system that could not be made.
class RootFilesystemError : public core::Error
{
public:
    enum class Reason {
        InvalidSize,    // the size asked for is not positive
        MissingFolder,  // the folder to copy from does not exist
        ProgramMissing, // mke2fs cannot be found or started
        ProgramFailed,  // mke2fs failed (too small a size, no space, unreadable files)
    };

    RootFilesystemError(Reason reason, QString imageFile, const QString &detail);

    [[nodiscard]] Reason reason() const noexcept { return m_reason; }
    [[nodiscard]] const QString &imageFile() const noexcept { return m_imageFile; }

private:
    Reason m_reason;
    QString m_imageFile;
};

// Makes and measures the ext4 files ("rootfs.ext4") that hold containers' root file systems.
class RootFilesystem
{
public:
    // mke2fs runs through `commandRunner`; `mke2fsProgram` empty: core::findProgram("mke2fs").
    explicit RootFilesystem(std::shared_ptr<core::CommandRunning> commandRunner,
                            QString mke2fsProgram = {});

    // Makes `imageFile`: a sparse file of exactly `sizeInBytes` bytes holding an ext4 file
    // system with the contents of `sourceFolder`, owners, modes, timestamps, extended
    // attributes, links and device nodes kept; its root folder belongs to root with mode 0755.
    // The file is made beside `imageFile` and renamed into place (replacing a file there) with
    // mode 0600. Runs mke2fs and awaits it; mke2fs writes the new file through this process's
    // descriptor of it, never looking it up by name.
    QCoro::Task<void> make(QString sourceFolder, QString imageFile, qint64 sizeInBytes) const;

    // What fills a new file system, given its image file open for reading and writing.
    using Filling = std::function<QCoro::Task<void>(std::shared_ptr<const core::FileDescriptor>)>;
    // Makes the file `fileName` in `folder`, reached only through it, with an empty file system
    // (and "lost+found") whose root folder belongs to `rootUser` and `rootGroup`, which
    // `filling` then fills, for example through a mount, before the file is put in place. The
    // image is this process's own (mode 0600, never given to the folder's owner) and has no name
    // until it is complete: when `filling` throws, nothing is left. Its whole length is
    // allocated to it with the rights of the folder's user before anything is written
    // (core::FreeSpace::allocate: core::NoSpaceError where the kernel refuses them), and what
    // was not written is given back once `filling` is done. `beforeLinking`, when given,
    // runs right before the file takes the name, with nothing awaited in between; when it
    // throws, nothing is left either.
    QCoro::Task<void> make(core::FolderDescriptor folder,
                           QString fileName,
                           qint64 sizeInBytes,
                           uid_t rootUser,
                           gid_t rootGroup,
                           Filling filling,
                           std::function<void()> beforeLinking = {}) const;

    // The bytes `path` occupies on disk (its allocated blocks, st_blocks * 512), not its length:
    // root file systems are sparse. Throws core::FileError when the path cannot be read.
    [[nodiscard]] static quint64 allocatedSize(const QString &path);

    // Gives the entries of the mounted root file system at `root` the owners the host sees for
    // the container's ids, when it still holds the container's ids as they are (its root
    // folder belongs to root, as in files written before containers had ids of their own).
    // Modes, set-id bits included, are kept. Whether anything changed. Throws core::FileError.
    static bool shiftOwners(const QString &root, const IdMapping &ids);

    [[nodiscard]] const QString &mke2fsProgram() const noexcept { return m_mke2fsProgram; }

private:
    // Checks, then fills the file open as `file` (named `shownFile` in errors), of the length
    // the file system takes, with the file system, holding the contents of `sourceFolder`, or empty
    // without one.
    QCoro::Task<void> fill(std::optional<QString> sourceFolder,
                           QString shownFile,
                           int file,
                           uid_t rootUser,
                           gid_t rootGroup) const;

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    QString m_mke2fsProgram;
};

} // namespace tavolen::containers
