#pragma once

#include "core/FolderDescriptor.h"
#include "core/FreeSpaceLedger.h"
#include "core/TrustedFileSystem.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavolen::runtime {

// The engine reaches the container runtime library only through the interfaces below; the
// product wires an adapter over the containers layer, unit tests a fake.

// One network interface of a container, as the library made it.
struct ContainerNetworkInterface
{
    QString ipv4Address; // dotted decimal, without prefix
    int prefixLength = 24;
    QString ipv4Gateway;
    // Lower-case text such as "66:2d:76:e2:85:a9"; the engine's configuration step sets it.
    std::optional<QString> macAddress;

    friend bool operator==(const ContainerNetworkInterface &, const ContainerNetworkInterface &)
        = default;
};

// A file system made visible inside a container (a host folder shared in, for example).
struct ContainerMount
{
    QString type;
    QString source;
    QString destination;
    QStringList options;

    friend bool operator==(const ContainerMount &, const ContainerMount &) = default;
};

// How a container runs. The library fills it from the image (arguments = entry point followed by
// command, environment, working directory) and adds one interface when networking is on; the
// engine's configuration step then changes it before the handle is returned.
struct ContainerConfiguration
{
    QStringList arguments;
    QStringList environment; // NAME=value entries
    QString workingDirectory;
    qint64 cpus = 1;
    quint64 memoryInBytes = 0;
    QString hostname;
    QList<ContainerNetworkInterface> interfaces;
    QList<ContainerMount> mounts;
    bool runsUnderInit = false;

    friend bool operator==(const ContainerConfiguration &, const ContainerConfiguration &)
        = default;
};

using ContainerConfigurationStep = std::function<void(ContainerConfiguration &)>;

// An image found in the local image store.
struct ContainerImage
{
    QString reference;
    QString digest;

    friend bool operator==(const ContainerImage &, const ContainerImage &) = default;
};

// How a container's first process ended: its exit code or the signal that ended it, where the
// library could tell.
struct ContainerExit
{
    std::optional<int> exitCode;
    std::optional<int> signal;

    // "exit status 3", "signal 9" or "an unknown status".
    [[nodiscard]] QString describe() const;

    friend bool operator==(const ContainerExit &, const ContainerExit &) = default;
};

// One container of the library. Handles are owned by the engine; a handle outlives the tasks of
// its operations.
class ContainerHandle
{
public:
    virtual ~ContainerHandle() = default;

    [[nodiscard]] virtual const ContainerConfiguration &configuration() const = 0;
    // Mounts the root file system, sets up the network and prepares the first process.
    virtual QCoro::Task<void> create() = 0;
    // Starts the first process.
    virtual QCoro::Task<void> start() = 0;
    virtual QCoro::Task<void> signal(int signalNumber) = 0;
    // Waits for the first process to exit; throws when `timeout` passes first.
    virtual QCoro::Task<void> wait(std::chrono::milliseconds timeout) = 0;
    // Forced stop; then the network and the loop mount of the root file system are released, so
    // the file can be cloned. Cleans up after a failed create or start too; stopping a stopped
    // handle succeeds. A stopped handle can be created and started again.
    virtual QCoro::Task<void> stop() = 0;
    // Whether the first process has ended since it was started, and how; none while it runs.
    // Does not wait.
    [[nodiscard]] virtual std::optional<ContainerExit> exitStatus() = 0;
};

// A container that an earlier process of the service left running, taken over.
struct AdoptedContainer
{
    QString id;
    std::unique_ptr<ContainerHandle> handle;
};

// The local image store, able to fetch from the registry.
class ImageStoring
{
public:
    virtual ~ImageStoring() = default;

    // pull false: the local store only, failing when the image is absent; pull true: a missing
    // image is fetched from the registry first.
    virtual QCoro::Task<ContainerImage> image(QString reference, bool pull) = 0;
};

// Creates and deletes containers under "<runtime root>/images/containers/<id>/".
class ContainerManaging
{
public:
    virtual ~ContainerManaging() = default;

    virtual ImageStoring &imageStore() = 0;

    // Gets the image (pulling it when absent), creates the container directory (failing when it
    // exists), unpacks the image into a new "rootfs.ext4" of exactly `rootFileSystemSizeInBytes`,
    // fills the configuration from the image, adds one interface when `networking`, appends the
    // console to "bootlog.log", runs `configure` and returns a handle that is not yet created.
    virtual QCoro::Task<std::unique_ptr<ContainerHandle>>
    createContainer(QString id,
                    QString imageReference,
                    quint64 rootFileSystemSizeInBytes,
                    bool networking,
                    ContainerConfigurationStep configure)
        = 0;

    // The same over an existing ext4 file mounted at "/": nothing is unpacked, the directory is
    // the caller's and may already exist. A handle made earlier for `id` and since stopped may
    // be dropped in favour of this one; the container keeps its network address.
    virtual QCoro::Task<std::unique_ptr<ContainerHandle>>
    createContainerOnFile(QString id,
                          ContainerImage image,
                          QString rootFileSystemFile,
                          bool networking,
                          ContainerConfigurationStep configure)
        = 0;

    // Makes the container's "rootfs.ext4" anew with its contents, as an image of the library's
    // own, of exactly `rootFileSystemSizeInBytes`: for a file that someone else could have
    // written, which the library never mounts. The file stays as it was when this fails.
    virtual QCoro::Task<void> remakeRootFileSystem(QString id, quint64 rootFileSystemSizeInBytes)
        = 0;

    // Releases the container's network address and removes its directory; fails when the
    // directory is absent.
    virtual QCoro::Task<void> deleteContainer(QString id) = 0;

    // The containers of the runtime directory that still run although no handle of this manager
    // made them (the service was restarted), as created handles that can be stopped.
    virtual QCoro::Task<std::vector<AdoptedContainer>> runningContainers() = 0;
};

// Entry point of the library for one runtime directory.
class ContainerLibrary
{
public:
    virtual ~ContainerLibrary() = default;

    // Opens the content store ("content") and the image store ("images") of the runtime
    // directory, which is reached only through its descriptor.
    virtual std::shared_ptr<ImageStoring> openImageStore(core::FolderDescriptor runtimeDirectory)
        = 0;

    // Makes the container manager over the runtime directory's stores. `kernelFile` (in the
    // runtime directory) marks the runtime as installed; a library that runs as root runs the OCI
    // runtime program it chose itself, never what a file of the user's names. The init file
    // system it mounts is its own, made from the system's tini.
    virtual QCoro::Task<std::shared_ptr<ContainerManaging>>
    makeContainerManager(core::FolderDescriptor runtimeDirectory, QString kernelFile) = 0;

    // The only file system from which the library mounts images of the runtime directory: an
    // owner shows that the service made an image only there. Throws core::FileError.
    virtual core::TrustedFileSystem
    trustedFileSystem(const core::FolderDescriptor &runtimeDirectory)
        = 0;

    // Whether containers of the runtime directory may still run from an earlier process of the
    // service, so that a manager is worth making to take them over. Cheap; does not fail.
    virtual bool mayHaveRunningContainers(const core::FolderDescriptor &runtimeDirectory) = 0;

    // Copies the regular file `source` into the existing empty file `destination` as cheaply as
    // the file system allows (a copy-on-write clone, else a copy of its data only). Either path
    // may be a descriptor path (core::FolderDescriptor::anchoredPath(), core::descriptorPath()):
    // callers copy into a file without a name (core::FolderDescriptor::makeUnnamedFile()) and
    // link it into place once whole. When it returns, the copy is on disk. The destination may
    // hold part of the data when this fails.
    virtual QCoro::Task<void> cloneFile(QString source, QString destination) = 0;

    // The user's free space ledger, which whatever the library or the engine makes in the
    // runtime directory asks first (images, copies of them and blobs): what stays free beyond
    // what each needs (core::FreeSpaceLedger).
    [[nodiscard]] virtual core::FreeSpaceLedger &freeSpace() const = 0;
};

} // namespace tavolen::runtime
