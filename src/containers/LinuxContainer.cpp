#include "containers/LinuxContainer.h"

#include "containers/BlockingWork.h"
#include "containers/ContainerError.h"
#include "containers/ContainerHost.h"
#include "containers/ContainerNetworkNames.h"
#include "containers/OciBundle.h"
#include "core/Files.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <exception>
#include <fts.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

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

// Gives what a container made below `folder` (as root, or any other user) to the folder's own
// owner, so that a folder shared from the user's side stays the user's. Links are not followed
// and other file systems mounted below are left alone. Best effort: an entry that cannot be
// changed (a read-only or immutable file) keeps its owner.
void giveBackBlocking(const QString &folder)
{
    if (::geteuid() != 0) {
        return;
    }
    QByteArray path = QFile::encodeName(folder);
    struct stat top
    {};
    if (::lstat(path.constData(), &top) != 0 || !S_ISDIR(top.st_mode)) {
        return;
    }
    char *roots[] = {path.data(), nullptr};
    FTS *tree = ::fts_open(roots, FTS_PHYSICAL | FTS_XDEV | FTS_NOCHDIR, nullptr);
    if (tree == nullptr) {
        return;
    }
    while (FTSENT *entry = ::fts_read(tree)) {
        if (entry->fts_level == 0 || entry->fts_info == FTS_DP || entry->fts_info == FTS_NS
            || entry->fts_info == FTS_ERR) {
            continue;
        }
        const struct stat *info = entry->fts_statp;
        if (info->st_dev != top.st_dev) {
            continue;
        }
        if (info->st_uid != top.st_uid || info->st_gid != top.st_gid) {
            ::lchown(entry->fts_accpath, top.st_uid, top.st_gid);
        }
    }
    ::fts_close(tree);
}

} // namespace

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
    co_await host->clearLeftovers(m_id);

    const QString mountPoint = host->rootMountPoint(m_id);
    if (::mkdir(QFile::encodeName(mountPoint).constData(), 0700) != 0 && errno != EEXIST) {
        throw core::FileError(mountPoint, core::systemReason(errno));
    }

    ContainerConfiguration bundle;
    bundle.hostname = m_configuration.hostname;
    bundle.process = m_configuration.process;
    bundle.cpus = m_configuration.cpus;
    bundle.memoryInBytes = m_configuration.memoryInBytes;
    bundle.mounts = m_configuration.mounts;
    bundle.rootFileSystemPath = mountPoint;
    std::optional<MacAddress> macAddress;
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

    // The mount and the namespace do not depend on each other: both are made at once. runc
    // needs only the namespace to exist, so the inside of the namespace is set up while runc
    // creates the container; its first process starts later, in start(). Every task begun is
    // awaited whatever happens to the others.
    std::exception_ptr failure;
    const auto remember = [&failure] {
        if (!failure) {
            failure = std::current_exception();
        }
    };
    QCoro::Task<void> mounting
        = host->loopMount().mount(m_rootFileSystemFile, mountPoint, LoopMount::Access::ReadWrite);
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
    if (!failure) {
        std::optional<QCoro::Task<void>> configuring;
        if (macAddress) {
            configuring.emplace(host->network().configureInside(
                m_id, m_configuration.interfaces.first().ipv4Address));
        }
        try {
            OciBundle(m_id, bundle, host->initDirectory(), host->cgroups()).write(directory());
            RuncContainer runc = host->runcContainer(m_id);
            co_await runc.create();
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
    try {
        RuncContainer runc = host->runcContainer(m_id);
        co_await runc.remove();
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_created) {
        QStringList shared;
        for (const BindMount &mount : std::as_const(m_configuration.mounts)) {
            if (!mount.readOnly) {
                shared.append(mount.source);
            }
        }
        auto giveBack = [shared] {
            for (const QString &folder : shared) {
                giveBackBlocking(folder);
            }
        };
        co_await detail::runBlocking(std::move(giveBack));
    }
    try {
        co_await host->network().detach(m_id);
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    const QString mountPoint = host->rootMountPoint(m_id);
    try {
        if (LoopMount::isMountPoint(mountPoint)) {
            co_await host->loopMount().unmount(mountPoint);
        }
        ::rmdir(QFile::encodeName(mountPoint).constData());
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    m_created = false;
}

} // namespace tavolen::containers
