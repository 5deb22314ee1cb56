#pragma once

#include "core/CommandRunning.h"
#include "core/FreeSpace.h"
#include "runtime/ContainerLibrary.h"
#include "runtime/GivingWay.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <sys/types.h>

namespace tavolen::runtime {

// The product's container runtime library: the containers layer (image store and registry
// client, ContainerManager with runc, ext4 root file systems and the user's bridge network,
// file clones) behind the engine's interfaces. Errors of the library pass through unchanged.
// Containers always run under tini, whatever `runsUnderInit` says; an interface the library did
// not make (more than one, or an address that is not IPv4 text) makes create() fail with
// unsupportedNetworkInterface, and a MAC text that is not one keeps the interface's own address.
class LinuxContainerLibrary : public ContainerLibrary
{
public:
    struct Options
    {
        // Root's own folder for the user's runc state and mounts; empty: /run/tavolen/<uid>.
        QString stateDirectory;
        // Empty: the user's own bridge name.
        QString bridgeName;
        // Runs the system programs of the containers; empty: a core::CommandRunner.
        std::shared_ptr<core::CommandRunning> commandRunner;
        // Where the user's subordinate ids are found or added; empty: /etc/subuid, /etc/subgid.
        QString subordinateUserIdFile;
        QString subordinateGroupIdFile;
        // The runc program to run; empty: the one found in this process's PATH (see
        // containers::ContainerManager::Options::runcProgram).
        QString runcProgram;
        // The only file system images are mounted from; none: that of the home folder of the
        // runtime directory's owner.
        std::optional<core::TrustedFileSystem> trustedFileSystem;
        // Root's own folder for the network's subnet and leases; empty: /var/lib/tavolen/<uid>.
        QString persistentStateDirectory{};
        // What stays free on the runtime directory's file systems (ContainerLibrary).
        quint64 keptFreeBytes = core::FreeSpace::defaultKeptBytes;
        // Told when the host takes back what the user's running containers rest on; none:
        // nobody is.
        std::shared_ptr<GivingWay> givingWay{};
    };

    LinuxContainerLibrary();
    explicit LinuxContainerLibrary(Options options);

    std::shared_ptr<ImageStoring> openImageStore(core::FolderDescriptor runtimeDirectory) override;
    QCoro::Task<std::shared_ptr<ContainerManaging>>
    makeContainerManager(core::FolderDescriptor runtimeDirectory, QString kernelFile) override;
    core::TrustedFileSystem
    trustedFileSystem(const core::FolderDescriptor &runtimeDirectory) override;
    bool mayHaveRunningContainers(const core::FolderDescriptor &runtimeDirectory) override;
    QCoro::Task<void> cloneFile(QString source, QString destination) override;
    [[nodiscard]] quint64 keptFreeBytes() const override { return m_options.keptFreeBytes; }

    // Undoes what an earlier service process for `servedUser` left mounted in this process's
    // mount namespace below the default state folder, and detaches loop devices of images below
    // `runtimeDirectory` that are not root's own. For the service before it enters a mount
    // namespace of its own (earlier versions mounted in the host's); does nothing unless this
    // process is root. Returns a line for the log for each thing done or left.
    static QStringList clearEarlierServiceMounts(uid_t servedUser, const QString &runtimeDirectory);

private:
    [[nodiscard]] QString stateDirectory(const core::FolderDescriptor &runtimeDirectory) const;

    Options m_options;
};

} // namespace tavolen::runtime
