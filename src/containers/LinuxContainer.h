#pragma once

#include "containers/ContainerConfiguration.h"
#include "containers/MacAddress.h"
#include "core/FileDescriptor.h"
#include "core/FolderDescriptor.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tavolen::containers {

class ContainerHost;
class ProcessExitWatch;

// How a container's first process ended: its exit code or the signal that ended it, when this
// process could collect them (only a parent can).
struct ContainerExit
{
    std::optional<int> exitCode;
    std::optional<int> signal;

    // "exit status 3", "signal 9 (Killed)" or "an unknown status".
    [[nodiscard]] QString describe() const;

    friend bool operator==(const ContainerExit &, const ContainerExit &) = default;
};

// One container of a ContainerManager: its configuration, filled from the image and changed by
// the caller's configuration step, and the operations that run it. create() loop-mounts the
// container's rootfs.ext4 (opened through the runtime directory's descriptor), gives it its
// network namespace and address, opens the folders it shares as the runtime directory's owner
// would (a folder that user cannot reach, or write unless shared read-only, is refused), writes
// the OCI bundle into root's state folder and has runc create it (console appended to
// bootlog.log); start(), signal() and wait() act on its first process, which runs under tini;
// stop() forces the container down and releases its network namespace and loop mount, so that
// rootfs.ext4 can be cloned, and the same object can then be created and started again with the
// same address.
//
// An owner object: used from one thread; it must outlive the tasks it returns. It may outlive
// its manager.
class LinuxContainer
{
public:
    // The container's network interface: the address is the container's own, leased when the
    // container was made and kept across stop and start.
    struct NetworkInterface
    {
        QHostAddress ipv4Address;
        int prefixLength = 24;
        QHostAddress ipv4Gateway;
        // Absent: one derived from the identifier and the interface's position.
        std::optional<MacAddress> macAddress;

        friend bool operator==(const NetworkInterface &, const NetworkInterface &) = default;
    };

    struct Configuration
    {
        ContainerProcess process;  // arguments, environment, working directory, user
        qint64 cpus = 0;           // 0 or less: no limit
        quint64 memoryInBytes = 0; // 0: no limit
        QString hostname;
        // At most one: the container's eth0 on the bridge. None: only loopback.
        QList<NetworkInterface> interfaces;
        // Host folders (the project folder, shared data folders) bound into the container.
        QList<BindMount> mounts;

        friend bool operator==(const Configuration &, const Configuration &) = default;
    };

    // `rootFileSystemFile` lies in the runtime directory.
    LinuxContainer(std::shared_ptr<ContainerHost> host,
                   QString id,
                   QString rootFileSystemFile,
                   Configuration configuration);
    // The container an earlier service process created and left running, as its bundle record
    // describes it; created, with what it shares known by path and identity. Null when there
    // is no record.
    [[nodiscard]] static QCoro::Task<std::unique_ptr<LinuxContainer>>
    adopt(std::shared_ptr<ContainerHost> host, QString id);
    ~LinuxContainer();
    LinuxContainer(const LinuxContainer &) = delete;
    LinuxContainer &operator=(const LinuxContainer &) = delete;

    [[nodiscard]] const QString &id() const noexcept { return m_id; }
    [[nodiscard]] const Configuration &configuration() const noexcept { return m_configuration; }
    // The ext4 file mounted at "/".
    [[nodiscard]] const QString &rootFileSystemFile() const noexcept
    {
        return m_rootFileSystemFile;
    }
    // <runtime directory>/images/containers/<id>
    [[nodiscard]] QString directory() const;
    [[nodiscard]] QString bootLogPath() const;

    // Refuses, before anything is made, when the user's subordinate ids are no longer recorded
    // for the user alone (ContainerHost::recheckIdMapping()), or when the root file system could
    // not fill up to its length and still leave what the manager keeps free
    // (core::FreeSpaceLedger); then the blocks it may still take are allocated to it with the
    // user's rights, so that the kernel holds them for it whatever the container writes
    // (ContainerHost::openImageToFill), until stop() gives back what it did not write. With an
    // interface, the bridge's network is checked against the host's first
    // (ContainerHost::requireFreeNetwork()), and the address leased on the network it is on then.
    // Throws ContainerError (AlreadyCreated, InvalidConfiguration, NoSpace), SubordinateIdError,
    // MountError, NetworkError, NetworkCommandError, OciBundleError, RuncError, core::FileError.
    // A failed create leaves nothing mounted or attached.
    QCoro::Task<void> create();
    // Starts the first process. Throws RuncError.
    QCoro::Task<void> start();
    // Sends `signalNumber` to the first process (tini, which passes it on). Throws RuncError.
    QCoro::Task<void> signal(int signalNumber);
    // Waits until the first process has exited. Throws ContainerError (TimedOut), RuncError.
    QCoro::Task<void> wait(std::chrono::milliseconds timeout);
    // Whether the first process has ended since create() (or since the container was adopted),
    // and how; none while it runs or waits to be started. Does not wait.
    [[nodiscard]] std::optional<ContainerExit> exitStatus();
    // Kills what still runs, deletes the runc container, removes its network namespace, bundle
    // and root mount, and gives back what the image holds and never wrote (also for a container
    // adopted after a crash or a restart of the service). Nothing to do for a container that is
    // not created. Every step is tried; the first failure is thrown afterwards.
    QCoro::Task<void> stop();

private:
    // A folder shared into the container, as opened at create() or recorded for adoption.
    struct SharedFolder
    {
        QString path;
        bool readOnly = false;
        dev_t device = 0;
        ino_t inode = 0;
        core::FolderDescriptor folder; // invalid for an adopted container
    };

    [[nodiscard]] static std::unique_ptr<LinuxContainer>
    fromRecord(std::shared_ptr<ContainerHost> host, const QString &id);
    void writeRecord() const;
    void forgetProcess();

    std::shared_ptr<ContainerHost> m_host;
    QString m_id;
    QString m_rootFileSystemFile;
    Configuration m_configuration;
    bool m_created = false;
    QList<SharedFolder> m_shared;
    qint64 m_initProcess = 0;
    std::shared_ptr<ProcessExitWatch> m_exitWatch;
    std::optional<ContainerExit> m_exit;
    // The image as create() opened, checked, allocated and mounted it.
    std::shared_ptr<const core::FileDescriptor> m_image;
};

} // namespace tavolen::containers
