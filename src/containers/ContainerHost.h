#pragma once

#include "containers/AddressLeases.h"
#include "containers/BridgeNetwork.h"
#include "containers/CgroupSupport.h"
#include "containers/HostNetworkWatch.h"
#include "containers/LoopMount.h"
#include "containers/RuncContainer.h"
#include "containers/RuncProgram.h"
#include "containers/SubordinateIds.h"
#include "core/CommandRunning.h"
#include "core/FileDescriptor.h"
#include "core/FolderDescriptor.h"
#include "core/FreeSpaceLedger.h"
#include "core/TrustedFileSystem.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace tavolen::containers {

// What a ContainerManager and its containers share: the runtime directory (held open; everything
// below it is reached through it), the file system its images must lie on to be mounted, and
// root's state folder (runc's state, the containers' bundles and mounts), root's persistent state
// folder (the network's subnet and leases), the command runner, runc, the mounted init file
// system, the bridge network and the address leases.
// Internal to the layer; held through a shared pointer so that containers may outlive their
// manager. An owner object, used from one thread.
//
// While the bridge is set up, the host's IPv4 routes and addresses are watched
// (HostNetworkWatch): when one comes to overlap the bridge's network, the bridge gives way to it
// at once (BridgeNetwork::withdraw(), then giveWay() when containers are on it), and the next
// container that needs an address moves it to another of the service's networks
// (requireFreeNetwork()).
class ContainerHost : public std::enable_shared_from_this<ContainerHost>
{
public:
    ContainerHost(std::shared_ptr<core::CommandRunning> commandRunner,
                  core::FolderDescriptor runtimeDirectory,
                  core::TrustedFileSystem trustedFileSystem,
                  QString stateDirectory,
                  core::FolderDescriptor persistentStateFolder,
                  RuncProgram runc,
                  BridgeNetwork::Configuration network);
    // Lets go of the init file system's mount (lazily: running containers keep their own).
    ~ContainerHost();
    ContainerHost(const ContainerHost &) = delete;
    ContainerHost &operator=(const ContainerHost &) = delete;

    // Prepares the state folder, makes the init file system from the static tini program
    // `tiniProgram` and mounts it, sets up the network and starts watching the host's.
    QCoro::Task<void> open(QString tiniProgram);

    // Before a container's address is leased: the bridge's network is checked against the
    // host's as when it was chosen (HostNetworkWatch::read(), BridgeNetwork::collision()). One
    // that overlaps something of the host's now gives way to it; then, once no container is on
    // the bridge any more, the bridge takes another of the service's networks, and the leases
    // follow it. While containers are still on a network that gave way, throws NetworkError
    // (SubnetCollides) naming what it gave way to. Reads the kernel and resolv.conf, nothing
    // more, while the network stays free. Throws what BridgeNetwork::setUp() throws.
    QCoro::Task<void> requireFreeNetwork();

    [[nodiscard]] const QString &runtimeDirectory() const noexcept
    {
        return m_runtimeFolder.path();
    }
    [[nodiscard]] const core::FolderDescriptor &runtimeFolder() const noexcept
    {
        return m_runtimeFolder;
    }
    // The only file system from which the runtime directory's images are mounted.
    [[nodiscard]] const core::TrustedFileSystem &trustedFileSystem() const noexcept
    {
        return m_trustedFileSystem;
    }
    // The user the runtime directory belongs to, whose containers these are.
    [[nodiscard]] uid_t userId() const noexcept { return m_user->user; }
    // That user as the user database knows them; their primary group is the containers' and
    // their programs' group, whatever group the runtime directory has.
    [[nodiscard]] const std::shared_ptr<const core::UserIdentity> &user() const noexcept
    {
        return m_user;
    }
    [[nodiscard]] gid_t groupId() const noexcept { return m_user->group; }
    [[nodiscard]] const QString &stateDirectory() const noexcept { return m_stateDirectory; }
    [[nodiscard]] QString containersDirectory() const;
    [[nodiscard]] QString containerDirectory(const QString &id) const;
    // "images/containers/<id>", below the runtime directory.
    [[nodiscard]] static QString containerFolderName(const QString &id);
    // The name below the runtime directory of a path inside it; none for a path outside.
    [[nodiscard]] std::optional<QString> nameInRuntimeDirectory(const QString &path) const;
    // Opens a file of the runtime directory through its descriptor (`path` inside it), or, for
    // a path outside it, by its path without following a link at its end. Only a regular file
    // is accepted. Throws core::FileError.
    [[nodiscard]] core::FileDescriptor openRuntimeFile(const QString &path, int flags) const;
    [[nodiscard]] QString runcStateDirectory() const;
    [[nodiscard]] QString initDirectory() const;
    // The container's OCI bundle: root's own, as runc reads it as root.
    [[nodiscard]] QString bundleDirectory(const QString &id) const;
    // Where the container's root file system is mounted while it is created.
    [[nodiscard]] QString rootMountPoint(const QString &id) const;
    // Where a new root file system is mounted while the image is unpacked into it: in a folder
    // only root may enter.
    [[nodiscard]] QString unpackMountPoint(const QString &id) const;
    // Where the folders the container shares are bound while runc creates it: root's own, so
    // that the paths runc is given lead to the folders that were checked.
    [[nodiscard]] QString sharedStagingDirectory(const QString &id) const;
    // Binds each folder at its place in the container's staging folder (0, 1, …) and returns
    // those paths. Throws core::FileError.
    [[nodiscard]] QStringList
    stageSharedFolders(const QString &id, const QList<core::FolderDescriptor> &folders) const;
    // Undoes stageSharedFolders(); what runc made of them stays in the container.
    void releaseSharedFolders(const QString &id) const;

    [[nodiscard]] const std::shared_ptr<core::CommandRunning> &commandRunner() const noexcept
    {
        return m_commandRunner;
    }
    [[nodiscard]] RuncContainer runcContainer(const QString &id) const;
    [[nodiscard]] const CgroupSupport &cgroups() const noexcept { return m_cgroups; }
    [[nodiscard]] const LoopMount &loopMount() const noexcept { return m_loopMount; }
    [[nodiscard]] BridgeNetwork &network() noexcept { return m_network; }
    [[nodiscard]] AddressLeases &leases();
    [[nodiscard]] const QByteArray &resolvConf() const noexcept { return m_resolvConf; }
    // The ids the containers run with, in a user namespace of their own; none: the host's.
    // `recheck` refuses them when they are no longer recorded as the user's alone.
    [[nodiscard]] const std::optional<IdMapping> &idMapping() const noexcept { return m_idMapping; }
    void setIdMapping(std::optional<IdMapping> mapping, std::function<void()> recheck = {})
    {
        m_idMapping = mapping;
        m_recheckIdMapping = std::move(recheck);
    }
    // Before a container starts on them. Throws SubordinateIdError, core::FileError.
    void recheckIdMapping() const
    {
        if (m_recheckIdMapping) {
            m_recheckIdMapping();
        }
    }
    // The user's free space ledger, shared with the image store's content store: whatever is
    // made in the runtime directory leaves what it keeps free.
    [[nodiscard]] core::FreeSpaceLedger &freeSpace() const noexcept { return *m_freeSpace; }
    void setFreeSpace(std::shared_ptr<core::FreeSpaceLedger> ledger)
    {
        m_freeSpace = std::move(ledger);
    }
    // Throws ContainerError (NoSpace) for container `id`, naming `subject`, unless the ledger
    // has room for `neededBytes` more on the file system of `folder`.
    void requireRoom(const core::FolderDescriptor &folder,
                     const QString &subject,
                     const QString &id,
                     quint64 neededBytes) const;
    // Opens the image `imageFile` of container `id` once, to be written through a loop device:
    // checked as an image of root's own on the trusted file system (LoopMount::requireOwnImage)
    // and claimed for this writer (core::FreeSpace::claim), then its room to fill up to its
    // length taken with the user's rights (core::FreeSpace::allocate), after what the ledger
    // keeps free. The descriptor returned is the one to mount: the claim goes with it, and with
    // the loop device that attaches it, so no give-back of that image, whatever its name, runs
    // until both let go. Blocks while an earlier writer lets go. Throws ContainerError
    // (NoSpace), MountError (InUse while another writer holds it), core::FileError.
    [[nodiscard]] std::shared_ptr<const core::FileDescriptor>
    openImageToFill(const QString &imageFile, const QString &id) const;
    // Gives back what the image of `imageFile` (open as `image`, or found by that name when
    // null) holds and never wrote, under its claim and once no loop device holds it; nothing
    // for an image that is not root's own on the trusted file system, or that another writer
    // still holds. Blocks while an earlier writer lets go. Throws core::FileError.
    void giveBackRoom(const core::FileDescriptor *image, const QString &imageFile) const;
    // For tests: called on the thread that gives an image's room back, once it holds the
    // image's claim and found no loop device on it, before anything is punched.
    void setBeforeGivingBack(std::function<void(const QString &imageFile)> hook)
    {
        m_beforeGivingBack = std::move(hook);
    }

    // The host may take back what the running containers rest on at any moment: a route over
    // the bridge's network. The watcher of that fact lives here, started with what it watches,
    // and reacts in two steps: first it undoes at once what would harm the host if it stayed
    // (the bridge's address goes, so that the host's route wins), then it calls giveWay() with a
    // reason for the log, a sentence that names what changed. The owner
    // (ContainerManager::Options::giveWay) then stops the user's running projects as their stop
    // would, databases last, and logs the reason; nothing here knows what a reason is about.
    using GiveWay = std::function<void(const QString &reason)>;
    void setGiveWay(GiveWay giveWay) { m_giveWay = std::move(giveWay); }
    // Passes `reason` to the owner; nothing happens when none listens.
    void giveWay(const QString &reason) const;

    // Removes what an earlier run left of the container: its runc container (with whatever
    // still runs in it), its root mount and unpacking mount, its bundle and its network
    // namespace. Cheap when there
    // is none.
    QCoro::Task<void> clearLeftovers(QString id);
    // Removes the container's bundle folder.
    void removeBundle(const QString &id) const;

    // Undoes, in this process's mount namespace, the mounts that an earlier service process left
    // in its state folder `stateDirectory` (the init file system, root mounts, unpacking mounts
    // and shared folders; a busy one is detached lazily, so that whoever still uses it keeps it
    // until they let go), then detaches the loop devices that hold images below
    // `runtimeDirectory` (a folder of `user`'s) that are not root's own. For a service that has
    // not yet entered a mount namespace of its own: earlier versions mounted in the host's, where
    // nothing the service does later can reach them. Does nothing unless this process is root.
    // Returns a line for each thing it did or could not do.
    static QStringList
    clearEarlierMounts(const QString &stateDirectory, const QString &runtimeDirectory, uid_t user);
    // The mount points of the state folder's layout found in `mountTable` (the text of
    // /proc/self/mountinfo), deepest first, each once.
    [[nodiscard]] static QStringList stateMountPoints(const QByteArray &mountTable,
                                                      const QString &stateDirectory);

    // Prepares root's state folder `stateDirectory` and its layout, its root mounts passable by
    // `group` (the user's). The folder that holds it is made root's with mode 0711 when missing,
    // and made passable by everyone when it is root's; a folder of another user's, a link, or a
    // folder that others may change there is refused. Throws ContainerError (NotPermitted),
    // core::FileError.
    static void prepareStateDirectory(const QString &stateDirectory, gid_t group);
    // Creates the folder `path` of root's state folder with mode 0700 when it is missing.
    // Throws core::FileError.
    static void makeRootFolder(const QString &path);
    // Opens root's persistent state folder `path` (/var/lib/tavolen/<uid>), made with mode 0700
    // when missing, as is its parent (0755) when that is missing. Both must be folders of root's
    // that nobody else may change, and the folder itself is made root's alone (mode 0700).
    // Throws ContainerError (NotPermitted) saying what is wrong, core::FileError.
    [[nodiscard]] static core::FolderDescriptor openPersistentStateFolder(const QString &path);
    // Creates the folder `name` below the runtime directory, with the folders missing on the
    // way, as folders of the runtime directory's owner. Throws core::FileError.
    core::FolderDescriptor makeUserFolders(const QString &name) const;

private:
    // When the bridge's network overlaps something of the host's `state`: withdraws it, while
    // other checks wait, and tells the owner when containers are on the bridge. Whether it
    // overlapped.
    QCoro::Task<bool> giveWayIfOverlapped(HostNetworkState state);
    // What the network watch does on a change of the host's: gives way when the bridge's
    // network overlaps it. Catches everything: nobody awaits it.
    static QCoro::Task<void> reviewNetwork(std::shared_ptr<ContainerHost> host);
    // Waits while the network is being changed; whether it had to.
    QCoro::Task<bool> awaitNetworkChange();
    // Claims the image open as `image` (of `status`) for this writer (core::FreeSpace::claim),
    // waiting while no loop device holds it for an earlier writer to let go, up to the loop
    // mount's release limit. Blocks. Whether it holds the claim.
    bool claimOnceLetGo(const core::FileDescriptor &image,
                        const struct stat &status,
                        const QString &imageFile) const;

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    core::FolderDescriptor m_runtimeFolder;
    std::shared_ptr<const core::UserIdentity> m_user;
    core::TrustedFileSystem m_trustedFileSystem;
    QString m_stateDirectory;
    core::FolderDescriptor m_persistentStateFolder;
    RuncProgram m_runc;
    CgroupSupport m_cgroups;
    LoopMount m_loopMount;
    BridgeNetwork m_network;
    std::optional<AddressLeases> m_leases;
    QByteArray m_resolvConf;
    std::optional<IdMapping> m_idMapping;
    std::function<void()> m_recheckIdMapping;
    std::shared_ptr<core::FreeSpaceLedger> m_freeSpace = std::make_shared<core::FreeSpaceLedger>();
    bool m_initMounted = false;
    GiveWay m_giveWay;
    std::function<void(const QString &imageFile)> m_beforeGivingBack;
    std::unique_ptr<HostNetworkWatch> m_networkWatch;
    // Finished once the network's change under way (a withdrawal, a move) is over.
    std::optional<QFuture<void>> m_networkChange;
    // What of the host's the network last gave way to.
    QString m_gaveWayTo;
};

} // namespace tavolen::containers
