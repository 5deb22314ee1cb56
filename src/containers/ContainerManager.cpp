#include "containers/ContainerManager.h"

#include "containers/AddressLeases.h"
#include "containers/BlockingWork.h"
#include "containers/BridgeNetwork.h"
#include "containers/ContainerError.h"
#include "containers/ContainerHost.h"
#include "containers/ContainerNetworkNames.h"
#include "containers/LayerUnpacker.h"
#include "containers/NetworkError.h"
#include "containers/RootFilesystem.h"
#include "containers/RuncProgram.h"
#include "core/CommandRunner.h"
#include "core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <exception>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

constexpr qsizetype longestInterfaceName = 15;
const QString rootFileSystemFileName = QStringLiteral("rootfs.ext4");

void validateIdentifier(const QString &id)
{
    bool valid = isValidContainerIdentifier(id);
    try {
        ContainerNetworkNames::validateContainerId(id);
    } catch (const NetworkError &) {
        valid = false;
    }
    if (!valid) {
        throw ContainerError(ContainerError::Reason::InvalidIdentifier,
                             id,
                             QStringLiteral("\"%1\" cannot name a container: use 1 to 128 letters, "
                                            "digits, \"-\", \"_\" or \".\", starting with a letter "
                                            "or digit.")
                                 .arg(id));
    }
}

// Removes a folder the service made, with everything in it, off the event loop's thread.
QCoro::Task<bool> removeFolder(QString path)
{
    auto work = [path] { return QDir(path).removeRecursively(); };
    const bool removed = co_await detail::runBlocking(std::move(work));
    co_return removed;
}

} // namespace

QString ContainerManager::defaultStateDirectory(uid_t user)
{
    return QStringLiteral("/run/tavolen/%1").arg(user);
}

QString ContainerManager::bridgeNameFor(uid_t user)
{
    const QString name = QStringLiteral("tavolen%1").arg(user);
    return name.size() <= longestInterfaceName ? name : QStringLiteral("tvl-%1").arg(user);
}

QCoro::Task<std::unique_ptr<ContainerManager>> ContainerManager::make(Options options,
                                                                      ImageStore images)
{
    if (::geteuid() != 0) {
        throw ContainerError(
            ContainerError::Reason::NotPermitted,
            {},
            QStringLiteral("Running containers needs root: install the Tavolen Runtime Service "
                           "and enable its socket unit tavolen-runtime@%1.socket.")
                .arg(::getuid()));
    }
    const QString runtimeDirectory = QDir(options.runtimeDirectory).absolutePath();
    struct stat owner
    {};
    if (::stat(QFile::encodeName(runtimeDirectory).constData(), &owner) != 0
        || !S_ISDIR(owner.st_mode)) {
        throw core::FileError(runtimeDirectory,
                              QStringLiteral("The runtime directory is missing."));
    }
    const RuncProgram runc = RuncProgram::resolve(options.kernelFile);

    BridgeNetwork::Configuration network;
    network.bridgeName
        = options.bridgeName.isEmpty() ? bridgeNameFor(owner.st_uid) : options.bridgeName;
    network.fixedSubnet = options.fixedSubnet;
    network.preferredSubnet = AddressLeases::recordedSubnet(runtimeDirectory);
    const QString stateDirectory = options.stateDirectory.isEmpty()
                                       ? defaultStateDirectory(owner.st_uid)
                                       : QDir(options.stateDirectory).absolutePath();

    std::shared_ptr<core::CommandRunning> commandRunner = options.commandRunner;
    if (!commandRunner) {
        commandRunner = std::make_shared<core::CommandRunner>();
    }
    auto host = std::make_shared<ContainerHost>(
        commandRunner, runtimeDirectory, stateDirectory, runc, network);
    co_await host->open(options.initFileSystemFile);
    co_return std::unique_ptr<ContainerManager>(new ContainerManager(host, std::move(images)));
}

ContainerManager::ContainerManager(std::shared_ptr<ContainerHost> host, ImageStore images)
    : m_host(std::move(host))
    , m_images(std::move(images))
{}

ContainerManager::~ContainerManager() = default;

BridgeNetwork &ContainerManager::network() noexcept
{
    return m_host->network();
}

Ipv4Subnet ContainerManager::subnet() const
{
    return m_host->leases().subnet();
}

const QString &ContainerManager::runtimeDirectory() const noexcept
{
    return m_host->runtimeDirectory();
}

const QString &ContainerManager::stateDirectory() const noexcept
{
    return m_host->stateDirectory();
}

QString ContainerManager::containerDirectory(const QString &id) const
{
    return m_host->containerDirectory(id);
}

QCoro::Task<std::unique_ptr<LinuxContainer>>
ContainerManager::createContainer(QString id,
                                  QString imageReference,
                                  quint64 rootFileSystemSizeInBytes,
                                  bool networking,
                                  ConfigurationStep configure)
{
    validateIdentifier(id);
    if (rootFileSystemSizeInBytes == 0
        || rootFileSystemSizeInBytes > static_cast<quint64>(std::numeric_limits<qint64>::max())) {
        throw ContainerError(ContainerError::Reason::InvalidConfiguration,
                             id,
                             QStringLiteral("%1 bytes cannot be the size of the root file system "
                                            "of container %2.")
                                 .arg(rootFileSystemSizeInBytes)
                                 .arg(id));
    }
    const ImageReference reference = ImageReference::parse(imageReference);
    const std::shared_ptr<ContainerHost> host = m_host;
    const Image image = co_await m_images.lookup(reference, true);

    host->makeUserFolder(host->containersDirectory());
    const QString directory = host->containerDirectory(id);
    if (::mkdir(QFile::encodeName(directory).constData(), 0755) != 0) {
        if (errno == EEXIST) {
            throw ContainerError(
                ContainerError::Reason::AlreadyExists,
                id,
                QStringLiteral("The directory of container %1 exists already.").arg(id));
        }
        throw core::FileError(directory, core::systemReason(errno));
    }

    std::exception_ptr failure;
    std::unique_ptr<LinuxContainer> container;
    try {
        core::matchOwner(directory, host->runtimeDirectory());
        co_await host->clearLeftovers(id);

        // Unpacked beside the container's file, out of the user's reach (0700, root's).
        QTemporaryDir stagingFolder(directory + QStringLiteral("/.rootfs-XXXXXX"));
        if (!stagingFolder.isValid()) {
            throw core::FileError(directory, stagingFolder.errorString());
        }
        stagingFolder.setAutoRemove(false);
        const QString staging = stagingFolder.path();
        QStringList layers;
        for (const ImageLayer &layer : image.layers) {
            layers.append(layer.path);
        }
        co_await LayerUnpacker::unpack(layers, staging);
        const QString rootFileSystem = directory + u'/' + rootFileSystemFileName;
        co_await RootFilesystem(host->commandRunner())
            .make(
                staging, rootFileSystem, static_cast<qint64>(rootFileSystemSizeInBytes), directory);
        const bool removed = co_await removeFolder(staging);
        if (!removed) {
            throw core::FileError(directory,
                                  QStringLiteral("The unpacked image could not be "
                                                 "removed."));
        }
        container = co_await finishContainer(id, rootFileSystem, image, networking, configure);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing of a container that could not be made stays behind.
        try {
            host->leases().release(id);
        } catch (const std::exception &) {
            // The directory goes below, and with it the lease's claim.
        }
        co_await removeFolder(directory);
        std::rethrow_exception(failure);
    }
    co_return container;
}

QCoro::Task<std::unique_ptr<LinuxContainer>>
ContainerManager::createContainer(QString id,
                                  Image image,
                                  QString rootFileSystemFile,
                                  bool networking,
                                  ConfigurationStep configure)
{
    validateIdentifier(id);
    const QFileInfo file(rootFileSystemFile);
    if (!file.isFile()) {
        throw ContainerError(ContainerError::Reason::NotFound,
                             id,
                             QStringLiteral("The root file system %1 of container %2 is missing.")
                                 .arg(rootFileSystemFile, id));
    }
    const std::shared_ptr<ContainerHost> host = m_host;
    host->makeUserFolder(host->containerDirectory(id));
    co_await host->clearLeftovers(id);
    co_return co_await finishContainer(
        id, file.absoluteFilePath(), std::move(image), networking, std::move(configure));
}

QCoro::Task<std::unique_ptr<LinuxContainer>>
ContainerManager::finishContainer(QString id,
                                  QString rootFileSystemFile,
                                  Image image,
                                  bool networking,
                                  ConfigurationStep configure)
{
    const ImageConfiguration &fromImage = image.configuration;
    LinuxContainer::Configuration configuration;
    configuration.process.arguments = fromImage.entrypoint + fromImage.cmd;
    configuration.process.environment = fromImage.env;
    configuration.process.workingDirectory = fromImage.workingDir;
    configuration.process.user = fromImage.user;
    configuration.hostname = id;
    if (networking) {
        AddressLeases &leases = m_host->leases();
        configuration.interfaces.append(LinuxContainer::NetworkInterface{
            leases.acquire(id),
            leases.subnet().prefixLength(),
            leases.subnet().gateway(),
            std::nullopt,
        });
    }
    if (configure) {
        configure(configuration);
    }
    co_return std::make_unique<LinuxContainer>(
        m_host, id, rootFileSystemFile, std::move(configuration));
}

QCoro::Task<void> ContainerManager::deleteContainer(QString id)
{
    validateIdentifier(id);
    const std::shared_ptr<ContainerHost> host = m_host;
    co_await host->clearLeftovers(id);
    ::rmdir(QFile::encodeName(host->rootMountPoint(id)).constData());
    host->leases().release(id);
    const QString directory = host->containerDirectory(id);
    struct stat info
    {};
    if (::lstat(QFile::encodeName(directory).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw ContainerError(ContainerError::Reason::NotFound,
                             id,
                             QStringLiteral("Container %1 does not exist.").arg(id));
    }
    const bool removed = co_await removeFolder(directory);
    if (!removed) {
        throw core::FileError(directory,
                              QStringLiteral("The container directory could not be removed."));
    }
}

} // namespace tavolen::containers
