/*
 * Adapts the Linux container library to the engine's container interfaces. These are an image
 * store that looks up references and returns their manifest digests, a manager that creates,
 * deletes and adopts containers, and a handle for each container. Each created container carries a
 * shared EngineView. wrapStep converts the library's configuration into the engine's form, runs
 * the engine's step on it and writes the changes back. The handle then shows that view and
 * refreshes its addresses after create(). LinuxContainerLibrary copies its options into each
 * manager it makes and opens stores over the runtime directory.
 */
#include "runtime/LinuxContainerLibrary.h"

#include "containers/ContainerError.h"
#include "containers/ContainerManager.h"
#include "containers/ContentStore.h"
#include "containers/FileClone.h"
#include "containers/ImageStore.h"
#include "core/ImageReference.h"
#include "runtime/TavolenSingleContainerEngineError.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

#include <utility>

namespace tavolen::runtime {

namespace {

using containers::LinuxContainer;

// Addresses become text, and a missing MAC address stays empty instead of becoming text.
ContainerNetworkInterface toEngine(const LinuxContainer::NetworkInterface &interface)
{
    std::optional<QString> macAddress;
    if (interface.macAddress) {
        macAddress = interface.macAddress->toString();
    }
    return ContainerNetworkInterface{
        interface.ipv4Address.toString(),
        interface.prefixLength,
        interface.ipv4Gateway.toString(),
        macAddress,
    };
}

// Copies the process, limits, hostname and interfaces, turns each bind mount into a "bind" mount
// that has "ro" only when it is read-only, and sets the init flag; applyEngineChanges reads these
// fields back afterwards.
ContainerConfiguration toEngine(const LinuxContainer::Configuration &configuration)
{
    ContainerConfiguration result;
    result.arguments = configuration.process.arguments;
    result.environment = configuration.process.environment;
    result.workingDirectory = configuration.process.workingDirectory;
    result.cpus = configuration.cpus;
    result.memoryInBytes = configuration.memoryInBytes;
    result.hostname = configuration.hostname;
    for (const LinuxContainer::NetworkInterface &interface : configuration.interfaces) {
        result.interfaces.append(toEngine(interface));
    }
    for (const containers::BindMount &mount : configuration.mounts) {
        QStringList options;
        if (mount.readOnly) {
            options.append(QStringLiteral("ro"));
        }
        result.mounts.append(
            ContainerMount{QStringLiteral("bind"), mount.source, mount.destination, options});
    }
    // applyEngineChanges copies nothing of this flag back into the library's configuration.
    result.runsUnderInit = true;
    return result;
}

std::optional<QHostAddress> ipv4Address(const QString &text)
{
    // Text that does not parse as an IPv4 address, IPv6 text included, yields nullopt, and the
    // caller then marks the interface unsupported.
    QHostAddress address(text);
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        return std::nullopt;
    }
    return address;
}

// The engine's changes applied to what the library filled in. Returns false when an interface
// is not one the library can give the container.
bool applyEngineChanges(const QString &id,
                        const ContainerConfiguration &changed,
                        LinuxContainer::Configuration &configuration)
{
    // The engine's process, limits and hostname replace the library's values outright.
    configuration.process.arguments = changed.arguments;
    configuration.process.environment = changed.environment;
    configuration.process.workingDirectory = changed.workingDirectory;
    configuration.cpus = changed.cpus;
    configuration.memoryInBytes = changed.memoryInBytes;
    configuration.hostname = changed.hostname;

    // The library cannot back more interfaces than it filled in, so two wanted against one gives
    // false; the extra interface is still built from a default interface.
    bool supported = changed.interfaces.size() <= configuration.interfaces.size();
    QList<LinuxContainer::NetworkInterface> interfaces;
    for (qsizetype index = 0; index < changed.interfaces.size(); ++index) {
        const ContainerNetworkInterface &wanted = changed.interfaces.at(index);
        // Each wanted interface starts from the library's interface at the same index, so fields
        // the engine does not send keep the library's values, such as the MAC address when the
        // engine names none.
        LinuxContainer::NetworkInterface interface = index < configuration.interfaces.size()
                                                         ? configuration.interfaces.at(index)
                                                         : LinuxContainer::NetworkInterface{};
        const std::optional<QHostAddress> address = ipv4Address(wanted.ipv4Address);
        const std::optional<QHostAddress> gateway = ipv4Address(wanted.ipv4Gateway);
        // A bad address or gateway keeps the library's values for this interface but counts as
        // unsupported, so create() refuses later instead of this step throwing.
        if (!address || !gateway) {
            supported = false;
        } else {
            interface.ipv4Address = *address;
            interface.ipv4Gateway = *gateway;
            interface.prefixLength = wanted.prefixLength;
        }
        // A text that names no MAC address leaves the interface its own.
        if (wanted.macAddress) {
            if (const auto macAddress = containers::MacAddress::parse(*wanted.macAddress)) {
                interface.macAddress = *macAddress;
            }
        }
        interfaces.append(interface);
    }
    // Library interfaces past the engine's count are dropped, because the engine's list decides
    // how many interfaces the container gets.
    configuration.interfaces = interfaces;

    // Mounts are rebuilt from the engine's list alone, and an unknown mount type throws at once,
    // unlike an interface problem.
    configuration.mounts.clear();
    for (const ContainerMount &mount : changed.mounts) {
        // Folders shared into the container ("virtiofs" elsewhere) are bind mounts here.
        if (mount.type != QStringLiteral("bind") && mount.type != QStringLiteral("virtiofs")) {
            throw containers::ContainerError(
                containers::ContainerError::Reason::InvalidConfiguration,
                id,
                QStringLiteral("Container %1 cannot have a mount of type \"%2\".")
                    .arg(id, mount.type));
        }
        // Only the "ro" option is kept, and every other option is ignored.
        configuration.mounts.append(containers::BindMount{
            mount.source, mount.destination, mount.options.contains(QStringLiteral("ro"))});
    }
    return supported;
}

// What the engine's step left, kept beside the container the library made from it.
struct EngineView
{
    // The engine's view of the configuration, filled in during the step and returned by the
    // handle's configuration().
    ContainerConfiguration configuration;
    // False after the step when an interface could not be applied; create() checks it.
    bool supported = true;
};

// Builds the step the library runs while it makes the container. The step shows the engine the
// library's configuration, lets the engine's step change it and applies the result. It records in
// the shared view what the engine saw and whether it fit, and without an engine step the
// configuration still goes through the same conversion both ways.
containers::ContainerManager::ConfigurationStep
wrapStep(QString id, ContainerConfigurationStep configure, std::shared_ptr<EngineView> view)
{
    return [id = std::move(id), configure = std::move(configure), view = std::move(view)](
               LinuxContainer::Configuration &configuration) {
        view->configuration = toEngine(configuration);
        if (configure) {
            configure(view->configuration);
        }
        view->supported = applyEngineChanges(id, view->configuration, configuration);
    };
}

class LinuxImageStore : public ImageStoring
{
public:
    explicit LinuxImageStore(containers::ImageStore store)
        : m_store(std::move(store))
    {}

    QCoro::Task<ContainerImage> image(QString reference, bool pull) override
    {
        // The lookup runs on a local copy of the store, taken before the coroutine suspends.
        const containers::ImageStore store = m_store;
        const containers::Image found
            = co_await store.lookup(core::ImageReference::parse(reference), pull);
        // Pairs the reference as it was asked for with the manifest digest found, which
        // createContainerOnFile later compares with the store's digest.
        co_return ContainerImage{reference, found.manifestDigest().toString()};
    }

private:
    containers::ImageStore m_store;
};

class LinuxContainerHandle : public ContainerHandle
{
public:
    LinuxContainerHandle(std::unique_ptr<LinuxContainer> container,
                         std::shared_ptr<EngineView> view)
        : m_container(std::move(container))
        , m_view(std::move(view))
    {}

    // Returns the view that the wrap step filled in, or for adopted containers the view built from
    // their running configuration; create() updates its addresses.
    [[nodiscard]] const ContainerConfiguration &configuration() const override
    {
        return m_view->configuration;
    }

    QCoro::Task<void> create() override
    {
        // Refuses before the library creates anything when the engine's interfaces could not be
        // applied.
        if (!m_view->supported) {
            throw TavolenSingleContainerEngineError::unsupportedNetworkInterface();
        }
        co_await m_container->create();
        // The lease decides the address; the engine reads it from here.
        const QList<LinuxContainer::NetworkInterface> &made
            = m_container->configuration().interfaces;
        QList<ContainerNetworkInterface> &shown = m_view->configuration.interfaces;
        // Only the indices that both lists have are updated, and the MAC address is left as the
        // engine set it.
        for (qsizetype index = 0; index < made.size() && index < shown.size(); ++index) {
            shown[index].ipv4Address = made.at(index).ipv4Address.toString();
            shown[index].prefixLength = made.at(index).prefixLength;
            shown[index].ipv4Gateway = made.at(index).ipv4Gateway.toString();
        }
    }

    QCoro::Task<void> start() override { co_await m_container->start(); }

    QCoro::Task<void> signal(int signalNumber) override
    {
        co_await m_container->signal(signalNumber);
    }

    QCoro::Task<void> wait(std::chrono::milliseconds timeout) override
    {
        co_await m_container->wait(timeout);
    }

    QCoro::Task<void> stop() override { co_await m_container->stop(); }

    std::optional<ContainerExit> exitStatus() override
    {
        // Copies the library's exit code and signal, and gives nullopt when the library reports no
        // exit.
        const std::optional<containers::ContainerExit> exit = m_container->exitStatus();
        if (!exit) {
            return std::nullopt;
        }
        return ContainerExit{exit->exitCode, exit->signal};
    }

private:
    std::unique_ptr<LinuxContainer> m_container;
    std::shared_ptr<EngineView> m_view;
};

class LinuxContainerManager : public ContainerManaging
{
public:
    // m_images wraps the manager's own image store, so m_manager must be set first, which its
    // earlier declaration ensures.
    explicit LinuxContainerManager(std::unique_ptr<containers::ContainerManager> manager)
        : m_manager(std::move(manager))
        , m_images(m_manager->imageStore())
    {}

    ImageStoring &imageStore() override { return m_images; }

    QCoro::Task<std::unique_ptr<ContainerHandle>>
    createContainer(QString id,
                    QString imageReference,
                    quint64 rootFileSystemSizeInBytes,
                    bool networking,
                    ContainerConfigurationStep configure) override
    {
        // The step fills this view during creation, and the returned handle keeps it.
        auto view = std::make_shared<EngineView>();
        containers::ContainerManager::ConfigurationStep step
            = wrapStep(id, std::move(configure), view);
        std::unique_ptr<LinuxContainer> container
            = co_await m_manager->createContainer(std::move(id),
                                                  std::move(imageReference),
                                                  rootFileSystemSizeInBytes,
                                                  networking,
                                                  std::move(step));
        co_return std::make_unique<LinuxContainerHandle>(std::move(container), view);
    }

    QCoro::Task<std::unique_ptr<ContainerHandle>>
    createContainerOnFile(QString id,
                          ContainerImage image,
                          QString rootFileSystemFile,
                          bool networking,
                          ContainerConfigurationStep configure) override
    {
        // Fails with ImageNotFoundError when the store's image for the reference has a different
        // digest from the one the caller resolved, for example after a later pull moved the tag.
        const core::ImageReference reference = core::ImageReference::parse(image.reference);
        containers::Image stored = m_manager->imageStore().get(reference);
        if (stored.manifestDigest().toString() != image.digest) {
            throw containers::ImageNotFoundError(
                reference,
                QStringLiteral("the store now holds %1 for it, not %2")
                    .arg(stored.manifestDigest().toString(), image.digest));
        }
        auto view = std::make_shared<EngineView>();
        containers::ContainerManager::ConfigurationStep step
            = wrapStep(id, std::move(configure), view);
        std::unique_ptr<LinuxContainer> container
            = co_await m_manager->createContainer(std::move(id),
                                                  std::move(stored),
                                                  std::move(rootFileSystemFile),
                                                  networking,
                                                  std::move(step));
        co_return std::make_unique<LinuxContainerHandle>(std::move(container), view);
    }

    QCoro::Task<void> remakeRootFileSystem(QString id, quint64 rootFileSystemSizeInBytes) override
    {
        co_await m_manager->remakeRootFileSystem(std::move(id), rootFileSystemSizeInBytes);
    }

    QCoro::Task<void> deleteContainer(QString id) override
    {
        co_await m_manager->deleteContainer(std::move(id));
    }

    // Wraps each container the library still finds running in a handle whose view is built
    // directly from its configuration; supported stays true, because no engine step runs.
    QCoro::Task<std::vector<AdoptedContainer>> runningContainers() override
    {
        std::vector<std::unique_ptr<LinuxContainer>> running
            = co_await m_manager->runningContainers();
        std::vector<AdoptedContainer> adopted;
        for (std::unique_ptr<LinuxContainer> &container : running) {
            auto view = std::make_shared<EngineView>();
            view->configuration = toEngine(container->configuration());
            // The id is read before the container is moved into the handle.
            QString id = container->id();
            adopted.push_back(AdoptedContainer{
                std::move(id),
                std::make_unique<LinuxContainerHandle>(std::move(container), std::move(view))});
        }
        co_return adopted;
    }

private:
    std::unique_ptr<containers::ContainerManager> m_manager;
    LinuxImageStore m_images;
};

// openImageStore and makeContainerManager both open stores this way, so they work on the same
// "images" and "content" folders with the same kept free bytes.
containers::ImageStore openStore(const core::FolderDescriptor &runtimeDirectory,
                                 quint64 keptFreeBytes)
{
    return containers::ImageStore(
        runtimeDirectory,
        QStringLiteral("images"),
        containers::ContentStore(runtimeDirectory, QStringLiteral("content"), keptFreeBytes));
}

} // namespace

LinuxContainerLibrary::LinuxContainerLibrary()
    : LinuxContainerLibrary(Options())
{}

LinuxContainerLibrary::LinuxContainerLibrary(Options options)
    : m_options(std::move(options))
{}

std::shared_ptr<ImageStoring>
LinuxContainerLibrary::openImageStore(core::FolderDescriptor runtimeDirectory)
{
    return std::make_shared<LinuxImageStore>(openStore(runtimeDirectory, m_options.keptFreeBytes));
}

QString LinuxContainerLibrary::stateDirectory(const core::FolderDescriptor &runtimeDirectory) const
{
    // An empty stateDirectory option falls back to the library's default for the runtime
    // directory's owner.
    return m_options.stateDirectory.isEmpty()
               ? containers::ContainerManager::defaultStateDirectory(runtimeDirectory.ownerId())
               : m_options.stateDirectory;
}

QStringList LinuxContainerLibrary::clearEarlierServiceMounts(uid_t servedUser,
                                                             const QString &runtimeDirectory)
{
    return containers::ContainerManager::clearEarlierMounts(servedUser, runtimeDirectory);
}

core::TrustedFileSystem
LinuxContainerLibrary::trustedFileSystem(const core::FolderDescriptor &runtimeDirectory)
{
    // Without a configured trusted file system, the home folder of the runtime directory's owner
    // is used.
    return m_options.trustedFileSystem
               ? *m_options.trustedFileSystem
               : core::TrustedFileSystem::ofHomeFolder(runtimeDirectory.ownerId());
}

bool LinuxContainerLibrary::mayHaveRunningContainers(const core::FolderDescriptor &runtimeDirectory)
{
    return containers::ContainerManager::mayHaveRunningContainers(stateDirectory(runtimeDirectory));
}

QCoro::Task<std::shared_ptr<ContainerManaging>>
LinuxContainerLibrary::makeContainerManager(core::FolderDescriptor runtimeDirectory,
                                            QString /*kernelFile*/)
{
    containers::ContainerManager::Options options;
    // The manager receives both the directory's path and its open descriptor.
    options.runtimeDirectory = runtimeDirectory.path();
    options.runtimeFolder = runtimeDirectory;
    // The kernel file is the user's link: it marks the runtime as installed, and picks nothing.
    options.runcProgram = m_options.runcProgram;
    options.stateDirectory = m_options.stateDirectory;
    options.persistentStateDirectory = m_options.persistentStateDirectory;
    options.bridgeName = m_options.bridgeName;
    options.commandRunner = m_options.commandRunner;
    options.trustedFileSystem = m_options.trustedFileSystem;
    options.keptFreeBytes = m_options.keptFreeBytes;
    // The manager's give-way callback is set only when a GivingWay was supplied, and the callback
    // holds the shared pointer so that the GivingWay lives as long as the callback.
    if (const std::shared_ptr<GivingWay> givingWay = m_options.givingWay) {
        options.giveWay = [givingWay](const QString &reason) { givingWay->report(reason); };
    }
    // An empty path leaves the manager's option for the subordinate id file as it is.
    if (!m_options.subordinateUserIdFile.isEmpty()) {
        options.subordinateUserIdFile = m_options.subordinateUserIdFile;
    }
    if (!m_options.subordinateGroupIdFile.isEmpty()) {
        options.subordinateGroupIdFile = m_options.subordinateGroupIdFile;
    }
    // The manager gets a store of its own over the same folders, not the one that openImageStore
    // returns.
    std::unique_ptr<containers::ContainerManager> manager
        = co_await containers::ContainerManager::make(
            std::move(options), openStore(runtimeDirectory, m_options.keptFreeBytes));
    co_return std::make_shared<LinuxContainerManager>(std::move(manager));
}

QCoro::Task<void> LinuxContainerLibrary::cloneFile(QString source, QString destination)
{
    co_await containers::FileClone::cloneInto(std::move(source), std::move(destination));
}

} // namespace tavolen::runtime
