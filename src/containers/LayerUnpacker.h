#pragma once

#include "containers/SubordinateIds.h"
#include "core/Error.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tavolen::containers {

// An image layer that could not be applied; the description names the layer file and, where
// there is one, the entry at fault.
class LayerError : public core::Error
{
public:
    enum class Reason {
        Unreadable,  // the layer file cannot be opened or read
        Corrupt,     // not a tar archive (plain, gzip or zstd), truncated or damaged
        UnsafeEntry, // an entry would reach outside the target folder, or names a path deeper
                     // than 256 folders or longer than the system's path limit
        WriteFailed, // the entry could not be written as the layer describes it
    };

    LayerError(Reason reason, QString layerFile, QString entry, const QString &detail);

    [[nodiscard]] Reason reason() const noexcept { return m_reason; }
    [[nodiscard]] const QString &layerFile() const noexcept { return m_layerFile; }
    [[nodiscard]] const QString &entry() const noexcept { return m_entry; }

private:
    Reason m_reason;
    QString m_layerFile;
    QString m_entry;
};

// Applies the layers of a container image onto a folder, as an OCI image layer applier does:
// each layer is a tar file, plain or gzip- or zstd-compressed (recognised by content); whiteouts
// (".wh.<name>") delete <name> of lower layers and an opaque marker (".wh..wh..opq") empties its
// folder of lower-layer contents; an entry replaces what lower layers left at its path, except
// that folders merge. Owners (numeric, when running as root), modes, timestamps,
// extended attributes, hard and symbolic links, device nodes and FIFOs are kept; a layer's entry
// for its root folder ("./") sets the target folder's mode (and owner). Nothing is ever
// written, changed or deleted outside the target: entries with absolute paths or ".."
// components, entries reached through a symbolic link, and hard links whose target is not inside
// the folder or is a symbolic link are refused with a LayerError, and once a layer fails nothing
// more of it is applied. Trees are removed a level at a time with a few folders open, whatever
// their depth.
class LayerUnpacker
{
public:
    // Applies `layerFiles` in order, lowest first, onto the existing folder `target`, on a worker
    // thread. With `owners`, the entries' owners are written as the host sees the container's
    // ids. On failure the target holds what was applied so far; the caller discards it.
    static QCoro::Task<void>
    unpack(QStringList layerFiles, QString target, std::optional<IdMapping> owners = {});

    // The same, on the calling thread.
    static void unpackBlocking(const QStringList &layerFiles,
                               const QString &target,
                               const std::optional<IdMapping> &owners = {});
};

} // namespace tavolen::containers
