#pragma once

#include "containers/SubordinateIds.h"
#include "core/Error.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <ctime>
#include <optional>
#include <stop_token>
#include <sys/types.h>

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
        TooLarge,    // the layers would write more bytes or entries than the image may take
        Stopped,     // the unpack was ended before it finished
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

// What the layers' entry for their root folder ("./") asks of the root of the image: recorded,
// never applied to the folder the layers are unpacked into.
struct LayerRootFolder
{
    uid_t user = 0; // as the host sees the container's id
    gid_t group = 0;
    mode_t mode = 0755;
    timespec modified{};
};

// How layers are unpacked.
struct LayerUnpackOptions
{
    // With a mapping, the entries' owners and the users and groups their ACLs name are written
    // as the host sees the container's ids, and file capabilities in the namespaced form rooted
    // at the container's root. Without one, file capabilities are left out.
    std::optional<IdMapping> owners;
    // The bytes the layers may write together (what the root file system they fill holds);
    // none: no bound. Every entry counts a 4 KiB block (whiteouts, opaque markers, left-out
    // device nodes and folders made on the way to an entry included) and what its headers take
    // in the tar stream beyond it, a file its length, holes included, in whole blocks, or the
    // bytes of its data when more (sparse regions may overlap), extended attributes the bytes of
    // their names and values, and the data of entries that are not written (a whiteout's, a hard
    // link's) its bytes, as it is read all the same. Whatever the bound, an entry whose headers
    // take more than 4 MiB (a sparse map of a million regions) is refused as damaged while they
    // are read.
    std::optional<quint64> byteLimit;
    // The entries the layers may make together (the inodes the root file system has left);
    // none: no bound. Counted as blocks are.
    std::optional<quint64> entryLimit;
    // Names the image in the error about the bound.
    QString imageName;
    // Name the layers in errors instead of their files' paths, when given.
    QStringList layerNames;
    // Ends the unpack when a stop is requested, wherever it is (reading, writing or settling
    // folders): it fails with LayerError (Stopped).
    std::stop_token stop;
};

// What unpacking layers found.
struct LayerUnpackResult
{
    // The last layer's entry for the root folder, if any layer had one.
    std::optional<LayerRootFolder> rootFolder;
    // Device nodes left out: how many, and the first few paths.
    quint64 skippedDeviceCount = 0;
    QStringList skippedDevices;
    // Extended attributes left out (of the trusted. namespace, of security. other than a file
    // capability, file capabilities that are malformed, belong to another user than the
    // container's root or have no id mapping to be written for, and malformed ACLs): how many,
    // and the first few as "<name> on <path>". Each entry of an ACL left out as naming an id
    // outside the container's counts as one, named "<name> (user 70000) on <path>".
    quint64 skippedAttributeCount = 0;
    QStringList skippedAttributes;
    // What was counted against the bounds.
    quint64 countedBytes = 0;
    quint64 countedEntries = 0;
};

// Applies the layers of a container image onto a folder, as an OCI image layer applier does:
// each layer is a tar file, plain or gzip- or zstd-compressed (recognised by content); whiteouts
// (".wh.<name>") delete <name> of lower layers and an opaque marker (".wh..wh..opq") empties its
// folder of lower-layer contents; an entry replaces what lower layers left at its path, except
// that folders merge. Owners (numeric, when running as root), modes, timestamps, extended
// attributes, hard and symbolic links and FIFOs are kept; device nodes are left out (a
// container in a user namespace cannot use them), and so are extended attributes a container
// could not set: those of the trusted. namespace and of security. other than a file capability.
// ACLs name users and groups as owners are written, and an entry's mode stands over its ACL
// (whose mask follows it), for files as for folders. A file capability is written in the namespaced
// form (revision 3) rooted at the container's root as the host sees it, as the kernel writes one
// that a container's root sets, so that it takes effect only in the container's user namespace.
// Everything is written through descriptors of the folders it goes in, folder modes and times once
// the layer is written; the layer's entry for its root folder ("./") is returned, not applied.
// Nothing is ever written, changed or deleted outside the target, and no call follows a symbolic
// link: entries with absolute paths or ".." components, entries reached through a symbolic link,
// and hard links whose target is not inside the folder or is a symbolic link are refused with a
// LayerError, and once a layer fails nothing more of it is applied. Trees are removed a level at a
// time with a few folders open, whatever their depth. An entry costs about the same at any depth
// and in any order of paths: the folders used last stay open by their path, and any other opens in
// one call; an opaque marker lists a folder once per layer however many name it.
class LayerUnpacker
{
public:
    using Options = LayerUnpackOptions;
    using Result = LayerUnpackResult;

    // Applies `layerFiles` in order, lowest first, onto the existing folder `target`, on a worker
    // thread. On failure the target holds what was applied so far; the caller discards it. The
    // worker stops (LayerError, Stopped) when `options.stop` asks, and when this coroutine is
    // destroyed before it ends, as nobody awaits the work any more.
    static QCoro::Task<Result> unpack(QStringList layerFiles, QString target, Options options = {});

    // The same, on the calling thread.
    static Result unpackBlocking(const QStringList &layerFiles,
                                 const QString &target,
                                 const Options &options = {});

    // Gives the folder open as `folder` (named `shownPath` in errors) the owner (when this
    // process is root), mode and modification time of `root`. Throws core::FileError.
    static void applyRootFolder(int folder, const LayerRootFolder &root, const QString &shownPath);

    // Bounds `options` by what the file system of the folder open as `folder` (named
    // `shownPath` in errors) has left: its free bytes and its free entries (inodes). Throws
    // core::FileError.
    static void boundByFileSystem(int folder, const QString &shownPath, Options &options);

    // What unpacking the uncompressed tar file `layerFile` (named `shownName` in errors) counts
    // against the bounds, in the result's countedBytes and countedEntries (at most the largest
    // number they hold), counted as the unpack counts, from the headers and the lengths of the
    // entries' data, which are passed over unread; no less than an unpack counts when the layer
    // names every folder it writes in (as an image read out does). Stops when `stop` asks.
    // Throws LayerError (Corrupt, Unreadable, Stopped).
    static Result
    measure(const QString &layerFile, const QString &shownName, const std::stop_token &stop);
};

} // namespace tavolen::containers
