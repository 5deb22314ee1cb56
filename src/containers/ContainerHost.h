#pragma once

#include "containers/AddressLeases.h"
#include "containers/BridgeNetwork.h"
#include "containers/CgroupSupport.h"
#include "containers/LoopMount.h"
#include "containers/RuncContainer.h"
#include "containers/RuncProgram.h"
#include "core/CommandRunning.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavolen::containers {

// What a ContainerManager and its containers share: the runtime directory and root's state
// folder, the command runner, runc, the mounted init file system, the bridge network and the
// address leases.
// Internal to the layer; held through a shared pointer so that containers may outlive their
// manager. An owner object, used from one thread.
class ContainerHost
{
public:
    ContainerHost(std::shared_ptr<core::CommandRunning> commandRunner,
                  QString runtimeDirectory,
                  QString stateDirectory,
                  RuncProgram runc,
                  BridgeNetwork::Configuration network);
    // Lets go of the init file system's mount (lazily: running containers keep their own).
    ~ContainerHost();
    ContainerHost(const ContainerHost &) = delete;
    ContainerHost &operator=(const ContainerHost &) = delete;

    // Prepares the state folder, mounts the init file system and sets up the network.
    QCoro::Task<void> open(QString initFileSystemFile);

    [[nodiscard]] const QString &runtimeDirectory() const noexcept { return m_runtimeDirectory; }
    [[nodiscard]] const QString &stateDirectory() const noexcept { return m_stateDirectory; }
    [[nodiscard]] QString containersDirectory() const;
    [[nodiscard]] QString containerDirectory(const QString &id) const;
    [[nodiscard]] QString runcStateDirectory() const;
    [[nodiscard]] QString initDirectory() const;
    // Where the container's root file system is mounted while it is created.
    [[nodiscard]] QString rootMountPoint(const QString &id) const;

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

    // Removes what an earlier run left of the container: its runc container (with whatever
    // still runs in it), its root mount and its network namespace. Cheap when there is none.
    QCoro::Task<void> clearLeftovers(QString id);

    // Creates `path` below the runtime directory, with the folders missing on the way, as
    // folders of the runtime directory's owner (core::makeOwnedFolders). Throws core::FileError.
    void makeUserFolder(const QString &path) const;

private:
    void prepareStateDirectory() const;

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    QString m_runtimeDirectory;
    QString m_stateDirectory;
    RuncProgram m_runc;
    CgroupSupport m_cgroups;
    LoopMount m_loopMount;
    BridgeNetwork m_network;
    std::optional<AddressLeases> m_leases;
    QByteArray m_resolvConf;
    bool m_initMounted = false;
};

} // namespace tavolen::containers
