#pragma once

#include "containers/Image.h"
#include "containers/ImageStore.h"
#include "containers/Ipv4Subnet.h"
#include "containers/LinuxContainer.h"
#include "core/CommandRunning.h"
#include "core/FolderDescriptor.h"
#include "core/TrustedFileSystem.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <sys/types.h>
#include <vector>

namespace tavolen::containers {

class BridgeNetwork;
class ContainerHost;

// Makes, runs and deletes one user's containers, the service's container runtime library. It
// composes runc (root's own choice, run only when nobody but root can change it), the
// init file system (made from the system's tini and loop-mounted read-only once; its tini runs
// as every container's first process), the image store and the user's bridge network with its
// address leases. The bridge's network never takes the host's traffic: while the bridge is up the
// host's routes and addresses are watched, and when one comes to overlap its network the bridge
// gives up its address at once and the owner is told (Options::giveWay); every container start
// checks the network again and moves the bridge to another free one once nothing is on it.
//
// Every image it mounts (root file systems, templates cloned into them, the init file system) is
// root's own: made by root, mode 0600, never given to the user, and checked on the descriptor
// that is attached (LoopMount), on a file system where such an owner shows it (the user's home
// folder's, unless the options name another; the init file system's is root's state folder's). The
// service runs in a mount namespace of its own, so nothing it mounts can be reached from the
// user's: the kernel honours no set-id bit or file capability of a mount of another namespace.
//
// Every container runs in a user namespace of its own: its root is the user who owns the runtime
// directory, its other ids come from that user's subordinate ranges, and root file systems are
// written with owners as the host sees them. What a container writes into a shared folder
// belongs to the user.
//
// Every container has its directory <runtime directory>/images/containers/<id>/ with its
// rootfs.ext4 and bootlog.log; what the manager creates there belongs to the owner of the runtime
// directory. The runtime directory is opened once and everything below it is reached through it,
// never through a symbolic link. What root reads or runs must not be the user's and lives in the
// state folder, root's own: runc's state (runc/), the containers' OCI bundles (bundles/<id>), the
// init file system's mount (init/) and the containers' root mounts (rootfs/<id>). Leftovers of an
// earlier service process for an identifier (runc state, bundle, mounts, the network namespace)
// are removed when a container of that identifier is made, created or deleted; the containers it
// left running can be taken over (runningContainers()). The service is the subreaper of the
// containers' first processes, so that it can tell how they ended.
//
// Needs root. An owner object: used from one thread; it must outlive the tasks it returns.
class ContainerManager
{
public:
    struct Options
    {
        QString runtimeDirectory; // the user's runtime directory; its owner is the user
        // The runc program root runs; empty: the one core::findProgram finds ("runc" in this
        // process's PATH, then the sbin folders). Never the runtime directory's kernels/runc: that
        // is the user's link, which only marks the runtime as installed.
        QString runcProgram;
        // The statically linked tini that the init file system holds; empty:
        // InitFileSystem::systemTini.
        QString tiniProgram;
        // The tavolen-image-export program; empty: the one beside this process's program.
        QString imageExportProgram;
        // Root's own folder for this user's containers. Empty: defaultStateDirectory(user).
        QString stateDirectory;
        // Empty: bridgeNameFor(user).
        QString bridgeName;
        // Use exactly this network instead of choosing one.
        std::optional<Ipv4Subnet> fixedSubnet;
        // Runs runc, mke2fs, e2fsck, ip, iptables and tavolen-image-export for the manager and
        // its containers; empty: a core::CommandRunner.
        std::shared_ptr<core::CommandRunning> commandRunner;
        // The runtime directory already open; when invalid, `runtimeDirectory` is opened.
        core::FolderDescriptor runtimeFolder;
        // The user the runtime directory must belong to; none: its owner, whoever that is.
        std::optional<uid_t> servedUser;
        // The subordinate ids of the system's users, where the user's range is found or added.
        QString subordinateUserIdFile = QStringLiteral("/etc/subuid");
        QString subordinateGroupIdFile = QStringLiteral("/etc/subgid");
        // A program run as the user (reading an image out, replaying its journal) that writes
        // nothing for this long is ended.
        std::chrono::milliseconds userProgramIdleLimit = std::chrono::minutes(2);
        // One that runs for this long, and a second more for every 16 MiB that the image it
        // reads takes on disk, is ended however much it writes.
        std::chrono::milliseconds userProgramTimeLimit = std::chrono::minutes(10);
        // The only file system from which images of the runtime directory are mounted; none:
        // that of the home folder of the runtime directory's owner.
        std::optional<core::TrustedFileSystem> trustedFileSystem{};
        // Root's own folder for what outlasts a restart of the computer: the network chosen for
        // the user's bridge and the containers' addresses. Empty:
        // defaultPersistentStateDirectory(user).
        QString persistentStateDirectory{};
        // Called on the manager's thread when the host took back what running containers rest
        // on (ContainerHost::giveWay()), with a sentence for the log that says what changed.
        // The owner stops the user's running projects as their stop would, databases last.
        // Must not throw.
        std::function<void(const QString &reason)> giveWay{};
        // For tests: ContainerHost::setBeforeGivingBack().
        std::function<void(const QString &imageFile)> beforeGivingBack{};
    };

    using ConfigurationStep = std::function<void(LinuxContainer::Configuration &)>;

    // "/run/tavolen/<uid>"
    [[nodiscard]] static QString defaultStateDirectory(uid_t user);
    // "/var/lib/tavolen/<uid>"
    [[nodiscard]] static QString defaultPersistentStateDirectory(uid_t user);
    // "tavolen<uid>" when that fits the kernel's 15 characters, else "tvl-<uid>".
    [[nodiscard]] static QString bridgeNameFor(uid_t user);

    // Checks runc, prepares the state folders, makes and mounts the init file system and sets up
    // the bridge (keeping the network the address leases were last written for when it is still
    // a free candidate). Finds the user's subordinate ranges (adding them when missing, under the
    // system's lock on the files), refused unless recorded for the user alone. What the manager
    // and its containers make or let grow is asked of the free space ledger of the content store
    // of `images` (core::FreeSpaceLedger): its margin is what stays free beyond the blocks kept
    // for root.
    // Throws ContainerError (NotPermitted), UntrustedProgramError, MountError, NetworkError,
    // NetworkCommandError, SubordinateIdError, InitFileSystemError, core::FileError.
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
    // `rootFileSystemSizeInBytes` bytes (mounted meanwhile in a folder of the state directory
    // that only root may enter; the layers may write no more than it holds), fills the
    // configuration from the image (entry point and command, environment, working directory, user;
    // the identifier as host name) with one interface and a leased address when `networking` is on,
    // lets `configure` change it and returns the container, not yet created. The image is sparse
    // but fills up to its size as the container writes: it is not made when the ledger has no
    // room for that (ContainerError NoSpace). On failure nothing of the container is left.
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

    // Makes the container's root file system anew, of `rootFileSystemSizeInBytes` bytes or more,
    // with the contents of the "rootfs.ext4" in its folder, which the service does not mount as
    // someone else could have written it (an earlier installation gave the user their images).
    // While a loop device holds that file (mounted or not, in any mount namespace) nothing is
    // done: it would change under the copy. Programs run as the user
    // (core::CommandOptions::asUser) do the reading: e2fsck replays a journal left needing
    // recovery (by a crash, or a stop while the database ran), then tavolen-image-export writes
    // the file system out through a pipe, into a file without a name of the service's, bounded
    // by twice what the old file takes on disk (its allocated blocks, not its length) and by the
    // free space less the ledger's margin, looked at as it is written. That is unpacked as any
    // layer
    // is, into a new image of the service's own that then takes its place: owners, modes, data
    // and extended attributes stay as the container knows them; what a container cannot have
    // (device nodes, extended attributes the unpack leaves out) fails the remake rather than
    // being dropped. An image made earlier can hold more than a new one of its size (it had
    // fewer inodes): the new one is made larger until it holds the contents, by up to what the
    // old one takes, within the free space. Just before the new image takes the name, the old
    // file is looked at again: held by a loop device, changed, or no longer at its name, it stays.
    // Where root's writes could not have their room held ahead there
    // (core::FreeSpace::requireRoomAhead), it is refused before anything is read out.
    // Throws ContainerError (NotFound, InUse, Unreadable, NoSpace, CannotKeep), LayerError,
    // RootFilesystemError, MountError, core::FileError; the file stays as it was then, its
    // journal replayed. Remakes are meant to take turns: the free space each looks at is its own.
    // The programs run as the user end when the manager goes, and so does the remake.
    QCoro::Task<void> remakeRootFileSystem(QString id, quint64 rootFileSystemSizeInBytes);

    // Removes what still runs of the container, releases its address and removes its
    // directory. Throws ContainerError (NotFound) when the directory is absent (a link or file
    // in its place is removed, and counts as absent).
    QCoro::Task<void> deleteContainer(QString id);

    // The containers of this runtime directory that an earlier service process created and that
    // still run, taken over as created containers: they can be stopped, and report their
    // addresses and exits. Containers that no longer run are left to clearing.
    QCoro::Task<std::vector<std::unique_ptr<LinuxContainer>>> runningContainers();
    // Whether runc's state folder names any container, so that runningContainers() may find one.
    [[nodiscard]] static bool mayHaveRunningContainers(const QString &stateDirectory);
    // Undoes what an earlier service process for `user` left mounted in this process's mount
    // namespace in the user's state folder, and detaches loop devices of images below
    // `runtimeDirectory` that are not root's own (see ContainerHost::clearEarlierMounts). For a
    // root process that has not yet entered a mount namespace of its own; does nothing for
    // another. Returns a line for the log for each thing done or left.
    static QStringList clearEarlierMounts(uid_t user, const QString &runtimeDirectory);

private:
    ContainerManager(std::shared_ptr<ContainerHost> host,
                     ImageStore images,
                     QString imageExportProgram,
                     std::chrono::milliseconds userProgramIdleLimit,
                     std::chrono::milliseconds userProgramTimeLimit);

    QCoro::Task<std::unique_ptr<LinuxContainer>> finishContainer(QString id,
                                                                 QString rootFileSystemFile,
                                                                 Image image,
                                                                 bool networking,
                                                                 ConfigurationStep configure);

    std::shared_ptr<ContainerHost> m_host;
    ImageStore m_images;
    QString m_imageExportProgram;
    std::chrono::milliseconds m_userProgramIdleLimit;
    std::chrono::milliseconds m_userProgramTimeLimit;
    // Asked to stop when the manager goes: the unpacks of its containers and the programs it
    // runs as the user, still running, end.
    std::stop_source m_stopping;
};

} // namespace tavolen::containers
