#include "containers/ContainerManager.h"

#include "containers/AddressLeases.h"
#include "containers/BlockingWork.h"
#include "containers/BridgeNetwork.h"
#include "containers/ContainerError.h"
#include "containers/ContainerHost.h"
#include "containers/ContainerNetworkNames.h"
#include "containers/InitFileSystem.h"
#include "containers/LayerUnpacker.h"
#include "containers/LoopMount.h"
#include "containers/NetworkError.h"
#include "containers/RootFilesystem.h"
#include "containers/RuncProgram.h"
#include "containers/SubordinateIds.h"
#include "core/CommandRunner.h"
#include "core/Files.h"
#include "core/FreeSpace.h"
#include "core/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tavolen::containers {

namespace {

constexpr qsizetype longestInterfaceName = 15;
// What an image read out may hold, for every byte the old image takes on disk: the data, and
// the headers and padding of as many entries as it has blocks; and besides, for the smallest
// images, the archive's own end.
constexpr quint64 archiveBytesPerImageByte = 2;
constexpr quint64 archiveAllowance = quint64{4} * 1024 * 1024;
// How often a new root file system is made larger to hold what it must.
constexpr int growthAttempts = 4;
constexpr quint64 mebibyte = quint64{1024} * 1024;
const QString rootFileSystemFileName = QStringLiteral("rootfs.ext4");

// A new root file system holds less than `required`: `bytes` and `entries` more are needed.
struct Shortfall
{
    quint64 bytes = 0;
    quint64 entries = 0;
};

// The bytes of an image a program run as the user is given a second more for.
constexpr quint64 userProgramBytesPerSecond = 16 * mebibyte;

// How the service runs a program as the user on an image of `imageSize` bytes: as that user's
// own process, holding nothing of the service's, ended when it falls silent, when it runs past
// its time, and at `stop`.
core::CommandOptions asTheUser(const ContainerHost &host,
                               std::chrono::milliseconds idleLimit,
                               std::chrono::milliseconds timeLimit,
                               quint64 imageSize,
                               std::stop_token stop)
{
    core::CommandOptions options;
    options.asUser = core::CommandOptions::AsUser{};
    options.asUser->userId = host.userId();
    options.asUser->groupId = host.groupId();
    options.asUser->idleLimit = idleLimit;
    options.deadline
        = timeLimit
          + std::chrono::seconds(static_cast<qint64>(imageSize / userProgramBytesPerSecond));
    options.stop = std::move(stop);
    return options;
}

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

// Removes the entry `name` of `folder` (a whole tree for a folder, walked by descriptor) off
// the event loop's thread, as far as the folder's rights allow. What they may not remove stays
// where it is, is noted in the system log and named in the ContainerError thrown for `id`.
QCoro::Task<void> removeEntry(core::FolderDescriptor folder, QString name, QString id)
{
    auto work = [folder = std::move(folder), name = std::move(name)] {
        return folder.removeAllowed(name);
    };
    const QStringList left = co_await detail::runBlocking(std::move(work));
    if (left.isEmpty()) {
        co_return;
    }
    const QString description
        = QStringLiteral("The folder of container %1 is removed only as far as its user may "
                         "remove it; left: %2.")
              .arg(id, left.join(QStringLiteral(", ")));
    core::writeSystemLog(QStringLiteral("Tavolen"),
                         core::SystemLogLevel::Warning,
                         QStringLiteral("Containers"),
                         description);
    throw ContainerError(ContainerError::Reason::PartlyRemoved, id, description);
}

// The system log's note of what the layers of `image` held that was left out.
QString leftOutNote(const QString &image, const LayerUnpacker::Result &result)
{
    const QString separator = QStringLiteral(", ");
    QStringList sentences;
    if (result.skippedDeviceCount > 0) {
        sentences.append(QStringLiteral("The image %1 holds %2 device nodes (%3); they were left "
                                        "out, as a container cannot use them.")
                             .arg(image)
                             .arg(result.skippedDeviceCount)
                             .arg(result.skippedDevices.join(separator)));
    }
    if (result.skippedAttributeCount > 0) {
        sentences.append(QStringLiteral("The image %1 holds %2 extended attributes (%3) that a "
                                        "container may not have; they were left out.")
                             .arg(image)
                             .arg(result.skippedAttributeCount)
                             .arg(result.skippedAttributes.join(separator)));
    }
    return sentences.join(u' ');
}

// What a remade root file system would lose, for a message.
QString lostItems(const LayerUnpacker::Result &result)
{
    const QString separator = QStringLiteral(", ");
    QStringList items;
    if (result.skippedDeviceCount > 0) {
        items.append(QStringLiteral("%1 device nodes (%2)")
                         .arg(result.skippedDeviceCount)
                         .arg(result.skippedDevices.join(separator)));
    }
    if (result.skippedAttributeCount > 0) {
        items.append(QStringLiteral("%1 extended attributes (%2)")
                         .arg(result.skippedAttributeCount)
                         .arg(result.skippedAttributes.join(separator)));
    }
    return items.join(QStringLiteral(" and "));
}

struct stat statusOf(const core::FileDescriptor &file, const QString &shown)
{
    struct stat info
    {};
    if (::fstat(file.get(), &info) != 0) {
        throw core::FileError(shown, core::systemReason(errno));
    }
    return info;
}

// An image attached to a loop device, mounted or not (an earlier version's container still
// running, a mount the user made), goes on changing under a copy: it is neither replayed, read
// out nor replaced. Throws ContainerError (InUse) naming what holds it.
void refuseWhileHeld(const struct stat &image, const QString &shown, const QString &id)
{
    const QStringList holders = LoopMount::holdersOf({image.st_dev, image.st_ino});
    if (!holders.isEmpty()) {
        throw ContainerError(ContainerError::Reason::InUse,
                             id,
                             QStringLiteral("The root file system %1 of container %2 is in use, "
                                            "and is not made again while it is: %3 holds it. "
                                            "Stop what uses it (or restart the computer) and "
                                            "start the project again.")
                                 .arg(shown, id, holders.join(QStringLiteral("; "))));
    }
}

// Unpacks `layers` into the new root file system `image` of container `id`, mounted at
// `mountPoint` in a folder only root may enter, so that nothing made meanwhile is in the user's
// reach; the layers' root entry is applied to the file system's root folder. Unmounts it
// whatever happens. With `required` (a remake: what the old file system holds), nothing may be
// left out: what would be fails with ContainerError (CannotKeep).
QCoro::Task<void> unpackInto(std::shared_ptr<ContainerHost> host,
                             QString id,
                             std::shared_ptr<const core::FileDescriptor> image,
                             QString imageFile,
                             QStringList layers,
                             LayerUnpacker::Options options,
                             QString mountPoint,
                             std::optional<LayerUnpacker::Result> required)
{
    ContainerHost::makeRootFolder(mountPoint);
    const QByteArray encoded = QFile::encodeName(mountPoint);
    std::exception_ptr failure;
    try {
        co_await host->loopMount().mount(std::move(image),
                                         imageFile,
                                         mountPoint,
                                         LoopMount::Access::ReadWrite,
                                         host->trustedFileSystem());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            const core::FileDescriptor root(
                ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!root.valid()) {
                throw core::FileError(mountPoint, core::systemReason(errno));
            }
            // What the new file system holds, less than its size, in bytes and in entries.
            LayerUnpacker::boundByFileSystem(root.get(), mountPoint, options);
            if (required) {
                const Shortfall shortfall{
                    required->countedBytes - std::min(required->countedBytes, *options.byteLimit),
                    required->countedEntries
                        - std::min(required->countedEntries,
                                   options.entryLimit.value_or(required->countedEntries)),
                };
                if (shortfall.bytes > 0 || shortfall.entries > 0) {
                    throw shortfall;
                }
            }
            const LayerUnpacker::Result result
                = co_await LayerUnpacker::unpack(layers, mountPoint, options);
            if (result.rootFolder) {
                LayerUnpacker::applyRootFolder(root.get(), *result.rootFolder, imageFile);
            }
            // Errors of delayed writes show here rather than being lost at unmount.
            if (::syncfs(root.get()) != 0) {
                throw core::FileError(imageFile, core::systemReason(errno));
            }
            if ((result.skippedDeviceCount > 0 || result.skippedAttributeCount > 0) && required) {
                throw ContainerError(
                    ContainerError::Reason::CannotKeep,
                    id,
                    QStringLiteral("The root file system %1 of container %2 is left as it is: "
                                   "made again, it would lose %3, which a container cannot "
                                   "have.")
                        .arg(imageFile, id, lostItems(result)));
            }
            if (result.skippedDeviceCount > 0 || result.skippedAttributeCount > 0) {
                core::writeSystemLog(QStringLiteral("Tavolen"),
                                     core::SystemLogLevel::Notice,
                                     QStringLiteral("Images"),
                                     leftOutNote(options.imageName, result));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            co_await host->loopMount().unmount(mountPoint);
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    ::rmdir(encoded.constData());
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void checkSize(const QString &id, quint64 rootFileSystemSizeInBytes)
{
    if (rootFileSystemSizeInBytes == 0
        || rootFileSystemSizeInBytes > static_cast<quint64>(std::numeric_limits<qint64>::max())) {
        throw ContainerError(ContainerError::Reason::InvalidConfiguration,
                             id,
                             QStringLiteral("%1 bytes cannot be the size of the root file system "
                                            "of container %2.")
                                 .arg(rootFileSystemSizeInBytes)
                                 .arg(id));
    }
}

// Makes the container's "rootfs.ext4" in its folder `directory`: a new image of the service's
// own, of `sizeInBytes` bytes, that `layers` fill, replacing whatever stood there. Owners are
// written as the host sees the container's ids; the layers may write no more than the file
// system holds. With `required` (a remake: what the layers count), throws Shortfall before
// unpacking when the new file system holds less, and `beforeLinking` runs right before the new
// file takes the name.
QCoro::Task<void> makeRootFileSystem(std::shared_ptr<ContainerHost> host,
                                     QString id,
                                     core::FolderDescriptor directory,
                                     QStringList layers,
                                     LayerUnpacker::Options unpacking,
                                     quint64 sizeInBytes,
                                     std::optional<LayerUnpacker::Result> required = std::nullopt,
                                     std::function<void()> beforeLinking = {})
{
    const std::optional<IdMapping> owners = host->idMapping();
    unpacking.owners = owners;
    unpacking.byteLimit = sizeInBytes;
    const QString shown = directory.pathOf(rootFileSystemFileName);
    const QString mountPoint = host->unpackMountPoint(id);
    // Named rather than temporaries of the awaited call: the coroutine frame keeps them.
    RootFilesystem::Filling filling = [host, id, shown, layers, unpacking, mountPoint, required](
                                          std::shared_ptr<const core::FileDescriptor> file) {
        return unpackInto(
            host, id, std::move(file), shown, layers, unpacking, mountPoint, required);
    };
    const RootFilesystem filesystems(host->commandRunner());
    try {
        co_await filesystems.make(directory,
                                  rootFileSystemFileName,
                                  static_cast<qint64>(sizeInBytes),
                                  owners ? owners->user : 0,
                                  owners ? owners->group : 0,
                                  std::move(filling),
                                  std::move(beforeLinking));
    } catch (const core::NoSpaceError &error) {
        throw ContainerError(ContainerError::Reason::NoSpace, id, error.description());
    }
}

} // namespace

QString ContainerManager::defaultStateDirectory(uid_t user)
{
    return QStringLiteral("/run/tavolen/%1").arg(user);
}

QString ContainerManager::defaultPersistentStateDirectory(uid_t user)
{
    return QStringLiteral("/var/lib/tavolen/%1").arg(user);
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
    core::FolderDescriptor runtimeFolder = options.runtimeFolder;
    if (!runtimeFolder.valid()) {
        runtimeFolder = core::FolderDescriptor::open(
            QDir::cleanPath(QDir(options.runtimeDirectory).absolutePath()), options.servedUser);
        // The user's folder: what is made, written or removed in it is so with their rights.
        runtimeFolder = runtimeFolder.withRightsOf(core::UserIdentity::of(runtimeFolder.ownerId()));
    } else if (options.servedUser && runtimeFolder.ownerId() != *options.servedUser) {
        throw core::FileError(runtimeFolder.path(),
                              QStringLiteral("The folder belongs to user %1, not to user %2.")
                                  .arg(runtimeFolder.ownerId())
                                  .arg(*options.servedUser));
    }
    const uid_t user = runtimeFolder.ownerId();
    const QString runcProgram = options.runcProgram.isEmpty()
                                    ? core::findProgram(QStringLiteral("runc"))
                                    : options.runcProgram;
    if (runcProgram.isEmpty()) {
        throw UntrustedProgramError(QStringLiteral("runc"), UntrustedProgramError::Reason::Missing);
    }
    const RuncProgram runc = RuncProgram::resolve(runcProgram);

    BridgeNetwork::Configuration network;
    network.bridgeName = options.bridgeName.isEmpty() ? bridgeNameFor(user) : options.bridgeName;
    network.fixedSubnet = options.fixedSubnet;
    core::FolderDescriptor persistentStateFolder = ContainerHost::openPersistentStateFolder(
        options.persistentStateDirectory.isEmpty() ? defaultPersistentStateDirectory(user)
                                                   : options.persistentStateDirectory);
    network.preferredSubnet = AddressLeases::recordedSubnet(persistentStateFolder);
    const QString stateDirectory = options.stateDirectory.isEmpty()
                                       ? defaultStateDirectory(user)
                                       : QDir(options.stateDirectory).absolutePath();
    // Containers' first processes come back to the service when runc lets go of them, so that
    // their exits can be collected.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::shared_ptr<core::CommandRunning> commandRunner = options.commandRunner;
    if (!commandRunner) {
        commandRunner = std::make_shared<core::CommandRunner>();
    }
    core::TrustedFileSystem trustedFileSystem = options.trustedFileSystem
                                                    ? *options.trustedFileSystem
                                                    : core::TrustedFileSystem::ofHomeFolder(user);
    auto host = std::make_shared<ContainerHost>(commandRunner,
                                                std::move(runtimeFolder),
                                                std::move(trustedFileSystem),
                                                stateDirectory,
                                                std::move(persistentStateFolder),
                                                runc,
                                                network);
    // The host's group is the user database's: the runtime directory's group is whatever the
    // folder it was made in gave it, and the user need not be in it. Off the event loop's
    // thread: the system's lock on the files may be held a while.
    const std::optional<core::UserAccount> account = core::userAccount(user);
    const QString userName = account ? QString::fromLocal8Bit(account->name) : QString();
    const SubordinateIdFile userIds(options.subordinateUserIdFile);
    const SubordinateIdFile groupIds(options.subordinateGroupIdFile);
    auto mapping = [userName, user, group = host->groupId(), userIds, groupIds] {
        return idMappingFor(userName, user, group, userIds, groupIds);
    };
    const IdMapping ids = co_await detail::runBlocking(std::move(mapping));
    host->setIdMapping(ids, [ids, userName, userIds, groupIds] {
        checkIdMapping(ids, userName, userIds, groupIds);
    });
    host->setFreeSpace(images.contentStore().freeSpace());
    host->setGiveWay(std::move(options.giveWay));
    host->setBeforeGivingBack(std::move(options.beforeGivingBack));
    QString tini = options.tiniProgram;
    if (tini.isEmpty()) {
        tini = InitFileSystem::systemTini;
    }
    co_await host->open(tini);
    QString imageExport = options.imageExportProgram;
    if (imageExport.isEmpty()) {
        imageExport
            = QCoreApplication::applicationDirPath() + QStringLiteral("/tavolen-image-export");
    }
    co_return std::unique_ptr<ContainerManager>(new ContainerManager(host,
                                                                     std::move(images),
                                                                     std::move(imageExport),
                                                                     options.userProgramIdleLimit,
                                                                     options.userProgramTimeLimit));
}

ContainerManager::ContainerManager(std::shared_ptr<ContainerHost> host,
                                   ImageStore images,
                                   QString imageExportProgram,
                                   std::chrono::milliseconds userProgramIdleLimit,
                                   std::chrono::milliseconds userProgramTimeLimit)
    : m_host(std::move(host))
    , m_images(std::move(images))
    , m_imageExportProgram(std::move(imageExportProgram))
    , m_userProgramIdleLimit(userProgramIdleLimit)
    , m_userProgramTimeLimit(userProgramTimeLimit)
{}

ContainerManager::~ContainerManager()
{
    m_stopping.request_stop();
}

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
    checkSize(id, rootFileSystemSizeInBytes);
    const core::ImageReference reference = core::ImageReference::parse(imageReference);
    const std::shared_ptr<ContainerHost> host = m_host;
    const Image image = co_await m_images.lookup(reference, true);

    const core::FolderDescriptor containers
        = host->makeUserFolders(QStringLiteral("images/containers"));
    // The new image is sparse, and takes its whole size as the container fills it.
    host->requireRoom(containers,
                      QStringLiteral("The root file system %1 of container %2")
                          .arg(containers.pathOf(id + u'/' + rootFileSystemFileName), id),
                      id,
                      rootFileSystemSizeInBytes);
    // Given to the user through the descriptor of the folder made here, never by its name.
    const std::optional<core::FolderDescriptor> made = containers.makeNewFolder(id);
    if (!made) {
        throw ContainerError(
            ContainerError::Reason::AlreadyExists,
            id,
            QStringLiteral("The directory of container %1 exists already.").arg(id));
    }

    std::exception_ptr failure;
    std::unique_ptr<LinuxContainer> container;
    try {
        const core::FolderDescriptor &directory = *made;
        co_await host->clearLeftovers(id);

        std::vector<std::shared_ptr<core::FileDescriptor>> layerFiles;
        QStringList layers;
        LayerUnpacker::Options unpacking;
        for (const ImageLayer &layer : image.layers) {
            layerFiles.push_back(std::make_shared<core::FileDescriptor>(
                m_images.contentStore().open(layer.descriptor.digest)));
            layers.append(core::descriptorPath(layerFiles.back()->get()));
            unpacking.layerNames.append(
                QStringLiteral("%1 of %2").arg(layer.descriptor.digest.toString(), imageReference));
        }
        unpacking.imageName = imageReference;
        unpacking.stop = m_stopping.get_token();
        co_await makeRootFileSystem(
            host, id, directory, layers, std::move(unpacking), rootFileSystemSizeInBytes);
        layerFiles.clear();
        container = co_await finishContainer(
            id, directory.pathOf(rootFileSystemFileName), image, networking, configure);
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
        try {
            co_await removeEntry(containers, id, id);
        } catch (const std::exception &) {
            // The failure that ended the make is the one to report.
        }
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
    const std::shared_ptr<ContainerHost> host = m_host;
    // The file is reached through the runtime directory whenever it is used.
    const std::optional<QString> name = host->nameInRuntimeDirectory(rootFileSystemFile);
    if (!name) {
        throw ContainerError(ContainerError::Reason::InvalidConfiguration,
                             id,
                             QStringLiteral("The root file system %1 of container %2 is not in "
                                            "the runtime directory %3.")
                                 .arg(rootFileSystemFile, id, host->runtimeDirectory()));
    }
    if (!host->runtimeFolder().isFile(*name)) {
        throw ContainerError(ContainerError::Reason::NotFound,
                             id,
                             QStringLiteral("The root file system %1 of container %2 is missing.")
                                 .arg(rootFileSystemFile, id));
    }
    host->makeUserFolders(ContainerHost::containerFolderName(id));
    co_await host->clearLeftovers(id);
    co_return co_await finishContainer(id,
                                       host->runtimeFolder().pathOf(*name),
                                       std::move(image),
                                       networking,
                                       std::move(configure));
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

QCoro::Task<void> ContainerManager::remakeRootFileSystem(QString id,
                                                         quint64 rootFileSystemSizeInBytes)
{
    validateIdentifier(id);
    checkSize(id, rootFileSystemSizeInBytes);
    const std::shared_ptr<ContainerHost> host = m_host;
    const core::FolderDescriptor directory
        = host->runtimeFolder().folder(ContainerHost::containerFolderName(id));
    const QString shown = directory.pathOf(rootFileSystemFileName);
    const auto notFound = [&] {
        return ContainerError(
            ContainerError::Reason::NotFound,
            id,
            QStringLiteral("The root file system %1 of container %2 is missing.").arg(shown, id));
    };
    if (!directory.isFile(rootFileSystemFileName)) {
        throw notFound();
    }
    // Held open only to be looked at: whether it is attached, and whether it changed, is asked
    // of the file itself whatever its name becomes.
    const auto oldImage = std::make_shared<core::FileDescriptor>(
        directory.openFile(rootFileSystemFileName, O_RDONLY | O_NONBLOCK));
    if (!S_ISREG(statusOf(*oldImage, shown).st_mode)) {
        throw notFound();
    }
    const struct stat found = statusOf(*oldImage, shown);
    refuseWhileHeld(found, shown, id);
    // Root writes what is read out, and the new image, beside it: refused before anything is
    // written where the room for root's writes cannot be held ahead.
    const auto layer = std::make_shared<core::FileDescriptor>(directory.makeUnnamedFile(0600));
    core::FreeSpace::requireRoomAhead(layer->get(), host->user().get(), shown);
    // Nothing of the manager's is used past the first wait: the remake fails on its own when
    // the manager goes meanwhile.
    const std::stop_token stop = m_stopping.get_token();
    const QString exportProgram = m_imageExportProgram;
    const std::chrono::milliseconds idleLimit = m_userProgramIdleLimit;
    const std::chrono::milliseconds timeLimit = m_userProgramTimeLimit;
    co_await host->clearLeftovers(id);
    const std::shared_ptr<core::CommandRunning> runner = host->commandRunner();
    // What the old file takes on disk, never its length, which its owner sets.
    const auto allocated = [](const struct stat &status) {
        return quint64(std::max<blkcnt_t>(status.st_blocks, 0)) * 512;
    };

    // A journal left needing recovery (by a crash, or a stop while the database ran) is replayed
    // as a mount would, by the user, whose file it is; a clean one is left as it is.
    const QStringList replaying{
        QStringLiteral("-E"), QStringLiteral("journal_only"), QStringLiteral("-p"), shown};
    const core::CommandResult replayed
        = co_await runner->run(core::findProgram(QStringLiteral("e2fsck")),
                               replaying,
                               asTheUser(*host, idleLimit, timeLimit, allocated(found), stop));
    // 1: the journal was replayed.
    if (replayed.errorMessage || !replayed.terminationStatus || *replayed.terminationStatus > 1) {
        throw ContainerError(ContainerError::Reason::Unreadable,
                             id,
                             QStringLiteral("The journal of the root file system %1 of container "
                                            "%2 could not be replayed: %3")
                                 .arg(shown, id, replayed.failureDescription()));
    }
    // As the replay left it: a write from here on, or a loop device that holds it now, keeps
    // the copy from taking its name.
    const struct stat old = statusOf(*oldImage, shown);
    std::function<void()> checkUnchanged = [oldImage, old, directory, shown, id] {
        const struct stat now = statusOf(*oldImage, shown);
        refuseWhileHeld(now, shown, id);
        const std::optional<struct stat> named = directory.status(rootFileSystemFileName);
        const auto same = [](const timespec &one, const timespec &other) {
            return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
        };
        if (!named || named->st_dev != now.st_dev || named->st_ino != now.st_ino
            || now.st_size != old.st_size || !same(now.st_mtim, old.st_mtim)
            || !same(now.st_ctim, old.st_ctim)) {
            throw ContainerError(ContainerError::Reason::InUse,
                                 id,
                                 QStringLiteral("The root file system %1 of container %2 "
                                                "changed while it was made again, and is left "
                                                "as it is now: start the project again.")
                                     .arg(shown, id));
        }
    };

    // Read out by a program running as the user, who may read the file anyway, through a pipe
    // into a file without a name that only this process can reach. Bounded by what the old image
    // takes on disk, and by the free space, of which the ledger's margin stays untouched (the
    // blocks kept for root are never counted, and the room of running images is theirs
    // already). The new image may grow past the size asked for by as much.
    const quint64 oldAllocated = allocated(old);
    const quint64 untouched = host->freeSpace().keptBytes();
    const quint64 room
        = core::FreeSpace::of(directory.get(), directory.path()).usableBytes(untouched);
    const quint64 largest = rootFileSystemSizeInBytes + std::min(oldAllocated, room);
    const std::optional<IdMapping> owners = host->idMapping();
    QStringList arguments;
    if (owners) {
        arguments << QStringLiteral("--ids")
                  << QStringLiteral("%1:%2:%3:%4")
                         .arg(owners->user)
                         .arg(owners->group)
                         .arg(owners->firstSubordinateUser)
                         .arg(owners->firstSubordinateGroup);
    }
    arguments << shown;
    core::CommandOptions exporting = asTheUser(*host, idleLimit, timeLimit, oldAllocated, stop);
    exporting.outputDescriptor = layer->get();
    exporting.asUser->outputLimit
        = std::min(oldAllocated * archiveBytesPerImageByte + archiveAllowance, room);
    exporting.asUser->outputKeptFree = untouched;
    const core::CommandResult result
        = co_await runner->run(exportProgram, arguments, std::move(exporting));
    if (!result.succeeded()) {
        throw ContainerError(
            ContainerError::Reason::Unreadable,
            id,
            QStringLiteral("The root file system %1 of container %2 could not be read: %3")
                .arg(shown, id, result.failureDescription()));
    }

    const QString layerFile = core::descriptorPath(layer->get());
    auto measuring = [layerFile, shown, stop] {
        return LayerUnpacker::measure(
            layerFile, QStringLiteral("the contents of %1").arg(shown), stop);
    };
    const LayerUnpacker::Result required = co_await detail::runBlocking(std::move(measuring));
    const auto mebibytes = [](quint64 bytes) { return (bytes + mebibyte - 1) / mebibyte; };
    // The new image is written beside the old one, which goes only once it is in place, and
    // holds its whole length while it is written (what it did not write goes back then); the
    // contents it must take are told first when they are more.
    const auto checkRoom = [&](quint64 size) {
        host->requireRoom(
            directory,
            QStringLiteral("The root file system %1 of container %2, made again,").arg(shown, id),
            id,
            std::max(size, required.countedBytes));
    };
    // More than an image of the old one's size could hold.
    const auto tooLarge = [&](quint64 size) {
        return ContainerError(
            ContainerError::Reason::NoSpace,
            id,
            QStringLiteral("The root file system %1 of container %2 needs %3 MiB for its "
                           "contents (a file system of %4 MiB), more than the %5 MiB it may "
                           "grow to.")
                .arg(shown, id)
                .arg(mebibytes(required.countedBytes))
                .arg(mebibytes(size))
                .arg(largest / mebibyte));
    };

    LayerUnpacker::Options unpacking;
    unpacking.imageName = shown;
    unpacking.stop = stop;
    unpacking.layerNames = QStringList{QStringLiteral("the contents of %1").arg(shown)};
    const QStringList layers{layerFile};
    // An image made earlier held more for its size (fewer inodes): a new one of the same size
    // may not hold it, and is made larger until it does.
    quint64 size = rootFileSystemSizeInBytes;
    for (int attempt = 1;; ++attempt) {
        checkRoom(size);
        std::optional<Shortfall> shortfall;
        try {
            co_await makeRootFileSystem(
                host, id, directory, layers, unpacking, size, required, checkUnchanged);
        } catch (const Shortfall &lacking) {
            shortfall = lacking;
        }
        if (!shortfall) {
            break;
        }
        // Each block added brings an inode, and an inode table's share of it besides.
        const quint64 missing = std::max(shortfall->bytes, shortfall->entries * 4096);
        const quint64 grown
            = size + (missing + missing / 8 + 16 * mebibyte + mebibyte - 1) / mebibyte * mebibyte;
        if (attempt == growthAttempts || grown > largest) {
            throw tooLarge(grown);
        }
        size = grown;
    }
}

QCoro::Task<void> ContainerManager::deleteContainer(QString id)
{
    validateIdentifier(id);
    const std::shared_ptr<ContainerHost> host = m_host;
    co_await host->clearLeftovers(id);
    ::rmdir(QFile::encodeName(host->rootMountPoint(id)).constData());
    host->leases().release(id);
    const QString name = ContainerHost::containerFolderName(id);
    const std::optional<struct stat> info = host->runtimeFolder().status(name);
    if (!info || !S_ISDIR(info->st_mode)) {
        // Whatever stands in the folder's place is not followed, only removed.
        if (info) {
            host->runtimeFolder().remove(name);
        }
        throw ContainerError(ContainerError::Reason::NotFound,
                             id,
                             QStringLiteral("Container %1 does not exist.").arg(id));
    }
    co_await removeEntry(host->runtimeFolder(), name, id);
}

bool ContainerManager::mayHaveRunningContainers(const QString &stateDirectory)
{
    const QDir runc(stateDirectory + QStringLiteral("/runc"));
    return !runc.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty();
}

QStringList ContainerManager::clearEarlierMounts(uid_t user, const QString &runtimeDirectory)
{
    return ContainerHost::clearEarlierMounts(defaultStateDirectory(user), runtimeDirectory, user);
}

QCoro::Task<std::vector<std::unique_ptr<LinuxContainer>>> ContainerManager::runningContainers()
{
    const std::shared_ptr<ContainerHost> host = m_host;
    std::vector<std::unique_ptr<LinuxContainer>> running;
    const QStringList ids
        = QDir(host->runcStateDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &id : ids) {
        if (!isValidContainerIdentifier(id)) {
            continue;
        }
        RuncContainer runc = host->runcContainer(id);
        const RuncContainerState state = co_await runc.state();
        if (state != RuncContainerState::Running) {
            continue;
        }
        if (std::unique_ptr<LinuxContainer> container = co_await LinuxContainer::adopt(host, id)) {
            running.push_back(std::move(container));
        }
    }
    co_return running;
}

} // namespace tavolen::containers
