#pragma once

#include "core/CommandRunning.h"
#include "core/Error.h"
#include "core/FolderDescriptor.h"

#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tavolen::core {
class ReplacementFile;
} // namespace tavolen::core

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
    // mode 0600; when `ownerReference` is not empty it gets that path's owner and group first
    // Runs mke2fs and awaits it; mke2fs writes the new file through this
    // process's descriptor of it, never looking it up by name.
    QCoro::Task<void> make(QString sourceFolder,
                           QString imageFile,
                           qint64 sizeInBytes,
                           QString ownerReference = {}) const;
    // The same for the file `fileName` in `folder`, reached only through it; the file gets the
    // folder's owner and group when this process runs as root.
    QCoro::Task<void> make(QString sourceFolder,
                           core::FolderDescriptor folder,
                           QString fileName,
                           qint64 sizeInBytes) const;

    // The bytes `path` occupies on disk (its allocated blocks, st_blocks * 512), not its length:
    // root file systems are sparse. Throws core::FileError when the path cannot be read.
    [[nodiscard]] static quint64 allocatedSize(const QString &path);

    [[nodiscard]] const QString &mke2fsProgram() const noexcept { return m_mke2fsProgram; }

private:
    // Checks, then fills `file` (named `shownFile` in errors) with the file system.
    QCoro::Task<void> fill(QString sourceFolder,
                           QString shownFile,
                           std::shared_ptr<core::ReplacementFile> file,
                           qint64 sizeInBytes) const;

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    QString m_mke2fsProgram;
};

} // namespace tavolen::containers
