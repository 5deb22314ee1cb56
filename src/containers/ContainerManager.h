#pragma once

#include "containers/Image.h"
#include "containers/ImageStore.h"
#include "containers/Ipv4Subnet.h"
#include "containers/LinuxContainer.h"
#include "core/CommandRunning.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace tavolen::containers {

class BridgeNetwork;
class ContainerHost;

// Makes, runs and deletes one user's containers, the service's container runtime library. It
// composes runc (the runtime's kernel file, run only when nobody but root can change it), the
// init file system (loop-mounted read-only once; its tini runs as every container's first
// process), the image store and the user's bridge network with its address leases.
//
// Every container has its directory <runtime directory>/images/containers/<id>/ with its
// rootfs.ext4, bootlog.log and OCI bundle; what the manager creates there belongs to the owner
// of the runtime directory. What must not be the user's lives in the state folder, root's own:
// runc's state (runc/), the init file system's mount (init/) and the containers' root mounts
// (rootfs/<id>). Leftovers of an earlier service process for an identifier (runc state, mounts,
// the network namespace) are removed when a container of that identifier is made, created or
// deleted.
//
// Needs root. An owner object: used from one thread; it must outlive the tasks it returns.
class ContainerManager
{
public:
    struct Options
    {
        QString runtimeDirectory;   // the user's runtime directory; its owner is the user
        QString kernelFile;         // the runc program: kernels/<kernelFileName> of runtime.json
        QString initFileSystemFile; // initfs/initfs.ext4, holding tini
        // Root's own folder for this user's containers. Empty: defaultStateDirectory(user).
        QString stateDirectory;
        // Empty: bridgeNameFor(user).
        QString bridgeName;
        // Use exactly this network instead of choosing one.
        std::optional<Ipv4Subnet> fixedSubnet;
        // Runs runc, mke2fs, ip and iptables for the manager and its containers; empty: a
        // core::CommandRunner.
        std::shared_ptr<core::CommandRunning> commandRunner;
    };

    using ConfigurationStep = std::function<void(LinuxContainer::Configuration &)>;

    // "/run/tavolen/<uid>"
    [[nodiscard]] static QString defaultStateDirectory(uid_t user);
    // "tavolen<uid>" when that fits the kernel's 15 characters, else "tvl-<uid>".
    [[nodiscard]] static QString bridgeNameFor(uid_t user);

    // Checks runc, prepares the state folder, mounts the init file system and sets up the bridge
    // (keeping the network the address leases were last written for when it is free).
    // Throws ContainerError (NotPermitted), UntrustedProgramError, MountError, NetworkError,
    // NetworkCommandError, core::FileError.
    static QCoro::Task<std::unique_ptr<ContainerManager>> make(Options options, ImageStore images);

    ~ContainerManager();
    ContainerManager(const ContainerManager &) = delete;
    ContainerManager &operator=(const ContainerManager &) = delete;

    [[nodiscard]] ImageStore &imageStore() noexcept { return m_images; }
    [[nodiscard]] BridgeNetwork &network() noexcept;
    [[nodiscard]] Ipv4Subnet subnet() const;
    [[nodiscard]] const QString &runtimeDirectory() const noexcept;
    [[nodiscard]] const QString &stateDirectory() const noexcept;
    [[nodiscard]] QString containerDirectory(const QString &id) const;

    // Gets the image (pulling it when the store lacks it), creates the container directory
    // (failing when it exists), unpacks the layers into a new rootfs.ext4 of exactly
    // `rootFileSystemSizeInBytes` bytes, fills the configuration from the image (entry point and
    // command, environment, working directory, user; the identifier as host name) with one
    // interface and a leased address when `networking` is on, lets `configure` change it and
    // returns the container, not yet created. On failure nothing of the container is left.
    QCoro::Task<std::unique_ptr<LinuxContainer>> createContainer(QString id,
                                                                 QString imageReference,
                                                                 quint64 rootFileSystemSizeInBytes,
                                                                 bool networking,
                                                                 ConfigurationStep configure);

    // The same over the existing ext4 file `rootFileSystemFile`, mounted at "/": nothing is
    // unpacked, and a failure leaves the container directory and the file as they were.
    QCoro::Task<std::unique_ptr<LinuxContainer>> createContainer(QString id,
                                                                 Image image,
                                                                 QString rootFileSystemFile,
                                                                 bool networking,
                                                                 ConfigurationStep configure);

    // Removes what still runs of the container, releases its address and removes its
    // directory. Throws ContainerError (NotFound) when the directory is absent.
    QCoro::Task<void> deleteContainer(QString id);

private:
    ContainerManager(std::shared_ptr<ContainerHost> host, ImageStore images);

    QCoro::Task<std::unique_ptr<LinuxContainer>> finishContainer(QString id,
                                                                 QString rootFileSystemFile,
                                                                 Image image,
                                                                 bool networking,
                                                                 ConfigurationStep configure);

    std::shared_ptr<ContainerHost> m_host;
    ImageStore m_images;
};

} // namespace tavolen::containers
