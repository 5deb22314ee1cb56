#include "containers/LinuxContainer.h"

#include "containers/BlockingWork.h"
#include "containers/ContainerError.h"
#include "containers/ContainerHost.h"
#include "containers/ContainerNetworkNames.h"
#include "containers/OciBundle.h"
#include "containers/ProcessExitWatch.h"
#include "containers/RootFilesystem.h"
#include "core/Files.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

// What a created container leaves in its bundle folder so that a later service process can take
// it over: its root file system, interfaces and shared folders.
const QString recordName = QStringLiteral("container.json");
constexpr qint64 largestRecord = qint64{1} << 20;

// A stable, locally administered unicast address for an interface that was given none.
MacAddress derivedMacAddress(const QString &id, qsizetype index)
{
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : (id + u':' + QString::number(index)).toUtf8()) {
        hash ^= static_cast<quint8>(byte);
        hash *= 0x100000001b3ULL;
    }
    MacAddress::Bytes bytes{};
    for (std::size_t position = 0; position < bytes.size(); ++position) {
        bytes[position] = static_cast<std::uint8_t>(hash >> (40 - 8 * position));
    }
    bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0xFC) | 0x02);
    return MacAddress(bytes);
}

// Collects the exit of `pid` when it is a child of this process that has ended (containers'
// first processes are, as the service is their subreaper). None while it runs.
std::optional<ContainerExit> collectExit(qint64 pid)
{
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
        // Not a child of this process: it ended, how is not known here.
        return errno == ECHILD ? std::optional<ContainerExit>(ContainerExit{}) : std::nullopt;
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) {
        return ContainerExit{info.si_status, std::nullopt};
    }
    return ContainerExit{std::nullopt, info.si_status};
}

} // namespace

QString ContainerExit::describe() const
{
    if (exitCode) {
        return QStringLiteral("exit status %1").arg(*exitCode);
    }
    if (signal) {
        const char *name = ::strsignal(*signal);
        return name != nullptr
                   ? QStringLiteral("signal %1 (%2)").arg(*signal).arg(QString::fromLocal8Bit(name))
                   : QStringLiteral("signal %1").arg(*signal);
    }
    return QStringLiteral("an unknown status");
}

LinuxContainer::LinuxContainer(std::shared_ptr<ContainerHost> host,
                               QString id,
                               QString rootFileSystemFile,
                               Configuration configuration)
    : m_host(std::move(host))
    , m_id(std::move(id))
    , m_rootFileSystemFile(std::move(rootFileSystemFile))
    , m_configuration(std::move(configuration))
{}

LinuxContainer::~LinuxContainer() = default;

QCoro::Task<std::unique_ptr<LinuxContainer>>
LinuxContainer::adopt(std::shared_ptr<ContainerHost> host, QString id)
{
    std::unique_ptr<LinuxContainer> container = fromRecord(host, id);
    if (!container) {
        co_return std::unique_ptr<LinuxContainer>();
    }
    RuncContainer runc = host->runcContainer(id);
    container->m_initProcess = co_await runc.initProcess();
    if (container->m_initProcess > 0) {
        container->m_exitWatch = ProcessExitWatch::open(container->m_initProcess);
    }
    co_return container;
}

std::unique_ptr<LinuxContainer> LinuxContainer::fromRecord(std::shared_ptr<ContainerHost> host,
                                                           const QString &id)
{
    std::optional<QByteArray> bytes;
    try {
        bytes = core::FolderDescriptor::open(host->bundleDirectory(id))
                    .readFileIfPresent(recordName, largestRecord);
    } catch (const core::FileError &) {
        return nullptr;
    }
    const QJsonObject record = bytes ? QJsonDocument::fromJson(*bytes).object() : QJsonObject();
    const QString rootFileSystem = record.value(QStringLiteral("rootFileSystem")).toString();
    if (rootFileSystem.isEmpty()) {
        return nullptr;
    }
    Configuration configuration;
    configuration.hostname = record.value(QStringLiteral("hostname")).toString();
    const QJsonArray interfaces = record.value(QStringLiteral("interfaces")).toArray();
    for (const auto &value : interfaces) {
        const QJsonObject interface = value.toObject();
        configuration.interfaces.append(NetworkInterface{
            QHostAddress(interface.value(QStringLiteral("address")).toString()),
            interface.value(QStringLiteral("prefixLength")).toInt(24),
            QHostAddress(interface.value(QStringLiteral("gateway")).toString()),
            MacAddress::parse(interface.value(QStringLiteral("macAddress")).toString()),
        });
    }
    auto container = std::make_unique<LinuxContainer>(
        std::move(host), id, rootFileSystem, std::move(configuration));
    const QJsonArray shared = record.value(QStringLiteral("shared")).toArray();
    for (const auto &value : shared) {
        const QJsonObject folder = value.toObject();
        SharedFolder entry;
        entry.path = folder.value(QStringLiteral("path")).toString();
        entry.readOnly = folder.value(QStringLiteral("readOnly")).toBool();
        entry.device
            = static_cast<dev_t>(folder.value(QStringLiteral("device")).toString().toULongLong());
        entry.inode
            = static_cast<ino_t>(folder.value(QStringLiteral("inode")).toString().toULongLong());
        container->m_configuration.mounts.append(BindMount{
            entry.path, folder.value(QStringLiteral("destination")).toString(), entry.readOnly});
        container->m_shared.append(entry);
    }
    container->m_created = true;
    return container;
}

void LinuxContainer::writeRecord() const
{
    QJsonArray interfaces;
    for (const NetworkInterface &interface : m_configuration.interfaces) {
        QJsonObject object{
            {QStringLiteral("address"), interface.ipv4Address.toString()},
            {QStringLiteral("prefixLength"), interface.prefixLength},
            {QStringLiteral("gateway"), interface.ipv4Gateway.toString()},
        };
        if (interface.macAddress) {
            object.insert(QStringLiteral("macAddress"), interface.macAddress->toString());
        }
        interfaces.append(object);
    }
    QJsonArray shared;
    for (qsizetype index = 0; index < m_shared.size(); ++index) {
        const SharedFolder &folder = m_shared.at(index);
        shared.append(QJsonObject{
            {QStringLiteral("path"), folder.path},
            {QStringLiteral("destination"), m_configuration.mounts.value(index).destination},
            {QStringLiteral("readOnly"), folder.readOnly},
            {QStringLiteral("device"), QString::number(folder.device)},
            {QStringLiteral("inode"), QString::number(folder.inode)},
        });
    }
    const QJsonObject record{
        {QStringLiteral("rootFileSystem"), m_rootFileSystemFile},
        {QStringLiteral("hostname"), m_configuration.hostname},
        {QStringLiteral("interfaces"), interfaces},
        {QStringLiteral("shared"), shared},
    };
    core::FolderDescriptor::open(m_host->bundleDirectory(m_id))
        .writeFile(recordName, QJsonDocument(record).toJson(), 0600);
}

QString LinuxContainer::directory() const
{
    return m_host->containerDirectory(m_id);
}

QString LinuxContainer::bootLogPath() const
{
    return directory() + u'/' + RuncContainer::bootLogFileName;
}

QCoro::Task<void> LinuxContainer::create()
{
    if (m_created) {
        throw ContainerError(ContainerError::Reason::AlreadyCreated,
                             m_id,
                             QStringLiteral("Container %1 is already created.").arg(m_id));
    }
    if (m_configuration.interfaces.size() > 1) {
        throw ContainerError(ContainerError::Reason::InvalidConfiguration,
                             m_id,
                             QStringLiteral("Container %1 can have one network interface, not %2.")
                                 .arg(m_id)
                                 .arg(m_configuration.interfaces.size()));
    }
    const std::shared_ptr<ContainerHost> host = m_host;
    // The administrator may have given its ids to another user since.
    host->recheckIdMapping();
    if (!m_configuration.interfaces.isEmpty()) {
        // The host may have come to use the bridge's network since it was chosen.
        co_await host->requireFreeNetwork();
    }
    co_await host->clearLeftovers(m_id);
    forgetProcess();

    // The folders the container shares are the user's: opened as the user would open them, and
    // handed to runc by descriptor, so that what is mounted is what was checked.
    const QList<BindMount> mounts = m_configuration.mounts;
    auto openShared = [mounts, user = host->user()] {
        QList<SharedFolder> opened;
        for (const BindMount &mount : mounts) {
            core::FolderDescriptor folder
                = core::FolderDescriptor::openAsUser(mount.source, user, !mount.readOnly);
            opened.append(SharedFolder{
                mount.source, mount.readOnly, folder.device(), folder.inode(), folder});
        }
        return opened;
    };
    m_shared = co_await detail::runBlocking(std::move(openShared));

    // The container writes its sparse image up to its length: its room is taken before
    // anything is made, through the descriptor that is mounted later. Off the event loop's
    // thread: an earlier writer of the image may still be letting go.
    m_image.reset();
    auto opening = [host, file = m_rootFileSystemFile, id = m_id] {
        return host->openImageToFill(file, id);
    };
    m_image = co_await detail::runBlocking(std::move(opening));

    // From here on a failure is undone by stop(), which gives the image's room back. Every task
    // begun is awaited whatever happens to the others.
    std::exception_ptr failure;
    const auto remember = [&failure] {
        if (!failure) {
            failure = std::current_exception();
        }
    };
    const QString mountPoint = host->rootMountPoint(m_id);
    const QString bundleFolder = host->bundleDirectory(m_id);
    ContainerConfiguration bundle;
    std::optional<MacAddress> macAddress;
    try {
        ContainerHost::makeRootFolder(mountPoint);
        ContainerHost::makeRootFolder(bundleFolder);
        bundle.hostname = m_configuration.hostname;
        bundle.process = m_configuration.process;
        bundle.cpus = m_configuration.cpus;
        bundle.memoryInBytes = m_configuration.memoryInBytes;
        QList<core::FolderDescriptor> sharedFolders;
        for (const SharedFolder &shared : std::as_const(m_shared)) {
            sharedFolders.append(shared.folder);
        }
        const QStringList staged = host->stageSharedFolders(m_id, sharedFolders);
        for (qsizetype index = 0; index < mounts.size(); ++index) {
            BindMount mount = mounts.at(index);
            mount.source = staged.at(index);
            bundle.mounts.append(mount);
        }
        bundle.rootFileSystemPath = mountPoint;
        bundle.idMapping = host->idMapping();
        if (!m_configuration.interfaces.isEmpty()) {
            // The lease is the authority: the container's own address, kept across restarts.
            const Ipv4Subnet subnet = host->leases().subnet();
            NetworkInterface &interface = m_configuration.interfaces.first();
            interface.ipv4Address = host->leases().acquire(m_id);
            interface.prefixLength = subnet.prefixLength();
            interface.ipv4Gateway = subnet.gateway();
            macAddress = interface.macAddress.value_or(derivedMacAddress(m_id, 0));
            bundle.networkNamespacePath = ContainerNetworkNames::of(m_id).namespacePath;
            bundle.resolvConf = host->resolvConf();
            bundle.ipv4Address = interface.ipv4Address.toString();
        }
    } catch (...) {
        remember();
    }

    // The mount and the namespace do not depend on each other: both are made at once. runc
    // needs only the namespace to exist, so the inside of the namespace is set up while runc
    // creates the container; its first process starts later, in start().
    if (!failure) {
        QCoro::Task<void> mounting = host->loopMount().mount(m_image,
                                                             m_rootFileSystemFile,
                                                             mountPoint,
                                                             LoopMount::Access::ReadWrite,
                                                             host->trustedFileSystem());
        std::optional<QCoro::Task<void>> plugging;
        if (macAddress) {
            plugging.emplace(host->network().plugIn(
                m_id, *macAddress, m_configuration.interfaces.first().ipv4Address));
        }
        try {
            co_await std::move(mounting);
        } catch (...) {
            remember();
        }
        if (plugging) {
            try {
                co_await std::move(*plugging);
            } catch (...) {
                remember();
            }
        }
    }
    if (!failure && bundle.idMapping) {
        // The container's root is an ordinary user on the host: the file system must hold the
        // host's view of its ids, and its namespace must let it serve ports 80 and 443.
        const IdMapping ids = *bundle.idMapping;
        const bool networked = macAddress.has_value();
        const QString id = m_id;
        auto prepare = [mountPoint, ids, networked, id] {
            RootFilesystem::shiftOwners(mountPoint, ids);
            if (networked) {
                BridgeNetwork::allowUnprivilegedPorts(id);
            }
        };
        try {
            co_await detail::runBlocking(std::move(prepare));
        } catch (...) {
            remember();
        }
    }
    if (!failure) {
        std::optional<QCoro::Task<void>> configuring;
        if (macAddress) {
            configuring.emplace(host->network().configureInside(
                m_id, m_configuration.interfaces.first().ipv4Address));
        }
        try {
            OciBundle(m_id, bundle, host->initDirectory(), host->cgroups()).write(bundleFolder);
            writeRecord();
            RuncContainer runc = host->runcContainer(m_id);
            co_await runc.create();
            // The process that waits for start() is the one that runs the command: watched from
            // here, its end is noticed however soon it comes.
            m_initProcess = runc.createdProcess();
            if (m_initProcess > 0) {
                m_exitWatch = ProcessExitWatch::open(m_initProcess);
            }
        } catch (...) {
            remember();
        }
        if (configuring) {
            try {
                co_await std::move(*configuring);
            } catch (...) {
                remember();
            }
        }
    }
    // The container has its own binds of the shared folders now.
    host->releaseSharedFolders(m_id);
    if (failure) {
        try {
            co_await stop();
        } catch (const std::exception &) {
            // The create's failure is the one worth reporting.
        }
        std::rethrow_exception(failure);
    }
    m_created = true;
}

QCoro::Task<void> LinuxContainer::start()
{
    RuncContainer runc = m_host->runcContainer(m_id);
    co_await runc.start();
}

void LinuxContainer::forgetProcess()
{
    m_exitWatch.reset();
    m_exit.reset();
    m_initProcess = 0;
}

std::optional<ContainerExit> LinuxContainer::exitStatus()
{
    if (m_exit || m_initProcess <= 0) {
        return m_exit;
    }
    if (m_exitWatch && !m_exitWatch->hasExited()) {
        return std::nullopt;
    }
    m_exit = collectExit(m_initProcess);
    return m_exit;
}

QCoro::Task<void> LinuxContainer::signal(int signalNumber)
{
    RuncContainer runc = m_host->runcContainer(m_id);
    co_await runc.signal(signalNumber);
}

QCoro::Task<void> LinuxContainer::wait(std::chrono::milliseconds timeout)
{
    RuncContainer runc = m_host->runcContainer(m_id);
    const bool exited = co_await runc.wait(timeout);
    if (!exited) {
        throw ContainerError(ContainerError::Reason::TimedOut,
                             m_id,
                             QStringLiteral("Container %1 did not exit within %2 ms.")
                                 .arg(m_id)
                                 .arg(timeout.count()));
    }
}

QCoro::Task<void> LinuxContainer::stop()
{
    const std::shared_ptr<ContainerHost> host = m_host;
    std::exception_ptr failure;
    const auto remember = [&failure] {
        if (!failure) {
            failure = std::current_exception();
        }
    };
    try {
        RuncContainer runc = host->runcContainer(m_id);
        if (m_initProcess <= 0) {
            m_initProcess = co_await runc.initProcess();
        }
        co_await runc.remove();
    } catch (...) {
        remember();
    }
    // A first process that was this process's child is reaped, so that none is left behind.
    if (m_initProcess > 0 && !m_exit) {
        m_exit = collectExit(m_initProcess);
    }
    try {
        co_await host->network().detach(m_id);
    } catch (...) {
        remember();
    }
    const QString mountPoint = host->rootMountPoint(m_id);
    try {
        if (LoopMount::isMountPoint(mountPoint)) {
            co_await host->loopMount().unmount(mountPoint);
        }
        ::rmdir(QFile::encodeName(mountPoint).constData());
        // Once the loop device let go; an adopted container's image is found by its name. Off
        // the event loop's thread: what the image holds of its data is written out first.
        auto givingBack = [host, image = std::move(m_image), file = m_rootFileSystemFile] {
            host->giveBackRoom(image.get(), file);
        };
        co_await detail::runBlocking(std::move(givingBack));
    } catch (...) {
        remember();
    }
    try {
        host->removeBundle(m_id);
    } catch (...) {
        remember();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    m_shared.clear();
    m_exitWatch.reset();
    m_created = false;
}

} // namespace tavolen::containers
