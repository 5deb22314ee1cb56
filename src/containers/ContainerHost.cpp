#include "containers/ContainerHost.h"

#include "containers/ContainerError.h"
#include "containers/ContainerResolvConf.h"
#include "containers/NetworkError.h"
#include "core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

// A folder of root's state folder, created with mode 0700 when missing.
void makeRootFolder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        throw core::FileError(path, core::systemReason(errno));
    }
}

} // namespace

ContainerHost::ContainerHost(std::shared_ptr<core::CommandRunning> commandRunner,
                             QString runtimeDirectory,
                             QString stateDirectory,
                             RuncProgram runc,
                             BridgeNetwork::Configuration network)
    : m_commandRunner(std::move(commandRunner))
    , m_runtimeDirectory(std::move(runtimeDirectory))
    , m_stateDirectory(std::move(stateDirectory))
    , m_runc(std::move(runc))
    , m_cgroups(CgroupSupport::detect())
    , m_network(m_commandRunner, std::move(network))
{}

ContainerHost::~ContainerHost()
{
    if (m_initMounted) {
        ::umount2(QFile::encodeName(initDirectory()).constData(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
}

QString ContainerHost::containersDirectory() const
{
    return m_runtimeDirectory + QStringLiteral("/images/containers");
}

QString ContainerHost::containerDirectory(const QString &id) const
{
    return containersDirectory() + u'/' + id;
}

QString ContainerHost::runcStateDirectory() const
{
    return m_stateDirectory + QStringLiteral("/runc");
}

QString ContainerHost::initDirectory() const
{
    return m_stateDirectory + QStringLiteral("/init");
}

QString ContainerHost::rootMountPoint(const QString &id) const
{
    return m_stateDirectory + QStringLiteral("/rootfs/") + id;
}

RuncContainer ContainerHost::runcContainer(const QString &id) const
{
    return RuncContainer(m_commandRunner, m_runc, runcStateDirectory(), id, containerDirectory(id));
}

AddressLeases &ContainerHost::leases()
{
    if (!m_leases) {
        throw NetworkError(NetworkError::Case::NotSetUp,
                           QStringLiteral("The container network is not set up."));
    }
    return *m_leases;
}

void ContainerHost::prepareStateDirectory() const
{
    if (!QDir().mkpath(m_stateDirectory)) {
        throw core::FileError(m_stateDirectory, QStringLiteral("The folder could not be created."));
    }
    // runc's state and the mounts must be out of every user's reach.
    struct stat info
    {};
    if (::lstat(QFile::encodeName(m_stateDirectory).constData(), &info) != 0) {
        throw core::FileError(m_stateDirectory, core::systemReason(errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0) {
        throw ContainerError(ContainerError::Reason::NotPermitted,
                             {},
                             QStringLiteral("The container state folder %1 is not a folder that "
                                            "belongs to root.")
                                 .arg(m_stateDirectory));
    }
    if (::chmod(QFile::encodeName(m_stateDirectory).constData(), 0700) != 0) {
        throw core::FileError(m_stateDirectory, core::systemReason(errno));
    }
    makeRootFolder(runcStateDirectory());
    makeRootFolder(initDirectory());
    makeRootFolder(m_stateDirectory + QStringLiteral("/rootfs"));
}

QCoro::Task<void> ContainerHost::open(QString initFileSystemFile)
{
    prepareStateDirectory();
    const QString init = initDirectory();
    if (LoopMount::isMountPoint(init)) {
        // Left by an earlier service process; its containers keep their own bind mounts.
        ::umount2(QFile::encodeName(init).constData(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    co_await m_loopMount.mount(initFileSystemFile, init, LoopMount::Access::ReadOnly);
    m_initMounted = true;
    m_resolvConf = ContainerResolvConf::fromSystem();
    const Ipv4Subnet subnet = co_await m_network.setUp();
    m_leases.emplace(m_runtimeDirectory, subnet);
}

QCoro::Task<void> ContainerHost::clearLeftovers(QString id)
{
    if (QFileInfo::exists(runcStateDirectory() + u'/' + id)) {
        RuncContainer leftover = runcContainer(id);
        co_await leftover.remove();
    }
    const QString mountPoint = rootMountPoint(id);
    if (LoopMount::isMountPoint(mountPoint)) {
        co_await m_loopMount.unmount(mountPoint);
    }
    co_await m_network.detach(id);
}

void ContainerHost::makeUserFolder(const QString &path) const
{
    core::makeOwnedFolders(m_runtimeDirectory, path);
}

} // namespace tavolen::containers
