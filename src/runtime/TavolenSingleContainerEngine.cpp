#include "runtime/TavolenSingleContainerEngine.h"

#include "core/Files.h"
#include "core/FreeSpace.h"
#include "core/StoredEnvironmentPackage.h"
#include "core/SystemLog.h"
#include "runtime/Cancellation.h"
#include "runtime/RootFileSystemOrigin.h"
#include "runtime/RuntimeHostSystem.h"
#include "runtime/TavolenContainerConfiguration.h"
#include "runtime/TavolenContainerManagerFactory.h"
#include "runtime/TavolenRuntimeContainerManagerSource.h"
#include "runtime/TavolenRuntimeResourceChecker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tavolen::runtime {

namespace {

constexpr QLatin1String rootFileSystemName{"rootfs.ext4"};
constexpr QLatin1String bootLogName{"bootlog.log"};
// Manifests of environment packages are small; boot logs are read from their last part.
constexpr qint64 largestManifest = qint64{1} << 20;
constexpr qint64 largestLogPart = qint64{16} << 20;

quint64 fnv1a64(const QByteArray &bytes)
{
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

RootFileSystemOrigin originOf(const TavolenContainerSpecification &specification)
{
    return RootFileSystemOrigin{specification.imageReference, specification.templateKey};
}

// The root file system is the same when it comes from the same image and template key; other
// fields only change how the container runs.
bool keepsRootFileSystem(const TavolenContainerSpecification &previous,
                         const TavolenContainerSpecification &next)
{
    return originOf(previous).serves(originOf(next));
}

QString parentName(const QString &name)
{
    const qsizetype slash = name.lastIndexOf(u'/');
    return slash < 0 ? QString() : name.left(slash);
}

QString leafName(const QString &name)
{
    return name.mid(name.lastIndexOf(u'/') + 1);
}

// Whether an image the service keeps stands at `name` and no loop device holds it: a template
// is never copied from, or kept in place of, a live container's image (renamed there, it would
// give a torn copy).
bool isFreeImage(const core::FolderDescriptor &runtime, const QString &name)
{
    if (!runtime.isOwnImage(name)) {
        return false;
    }
    const std::optional<struct stat> info = runtime.status(name);
    return info && core::loopAttachmentsOf({info->st_dev, info->st_ino}).isEmpty();
}

// Whether a change to the file after `status` was taken would be stamped with another change
// time than its last one: the coarse clock that stamps changes has moved past it (or it lies
// well ahead of the clock, which was set back since).
bool changesWouldShow(const struct stat &status)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const auto stamp = [](const timespec &time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    };
    const auto last = stamp(status.st_ctim);
    const auto clock = stamp(now);
    return clock > last || last - clock > std::chrono::seconds(1);
}

// Whether nothing wrote to, truncated or renamed the file between the two statuses of it.
bool unchanged(const struct stat &before, const struct stat &after)
{
    return before.st_size == after.st_size && before.st_ctim.tv_sec == after.st_ctim.tv_sec
           && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec
           && before.st_mtim.tv_sec == after.st_mtim.tv_sec
           && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Removes what is at `name` below the folder, quietly, as far as the folder's rights allow: a
// failure only leaves it in place, and what the user may not remove is noted in the system log.
void removeQuietly(const core::FolderDescriptor &folder, const QString &name)
{
    try {
        const QStringList left = folder.removeAllowed(name);
        if (!left.isEmpty()) {
            core::writeSystemLog(QStringLiteral("Tavolen"),
                                 core::SystemLogLevel::Warning,
                                 QStringLiteral("Containers"),
                                 QStringLiteral("Left where its user may not remove it: %1.")
                                     .arg(left.join(QStringLiteral(", "))));
        }
    } catch (const core::Error &) {
        // Cleared the next time.
    }
}

} // namespace

TavolenSingleContainerEngine::TavolenSingleContainerEngine(
    const TavolenRuntimeStorage &storage, const std::shared_ptr<ContainerLibrary> &library)
    : TavolenSingleContainerEngine(
        std::make_shared<TavolenRuntimeContainerManagerSource>(TavolenContainerManagerFactory(
            storage,
            std::make_shared<TavolenRuntimeResourceChecker>(storage.paths()),
            library,
            RuntimeHostSystem::current())),
        library)
{}

TavolenSingleContainerEngine::TavolenSingleContainerEngine(
    std::shared_ptr<ContainerManagerSource> source,
    std::shared_ptr<ContainerLibrary> library,
    std::chrono::milliseconds stopGracePeriod,
    Clock clock)
    : m_source(std::move(source))
    , m_library(std::move(library))
    , m_paths(m_source->paths())
    , m_stopGracePeriod(stopGracePeriod)
    , m_clock(std::move(clock))
{}

QString TavolenSingleContainerEngine::containerDirectory(const QString &id) const
{
    return QDir(m_paths.imagesDirectory()).filePath(QStringLiteral("containers/") + id);
}

QString TavolenSingleContainerEngine::containerName(const QString &id)
{
    return QStringLiteral("images/containers/") + id;
}

QString TavolenSingleContainerEngine::nameBelowRoot(const QString &path) const
{
    return QDir(QDir::cleanPath(QDir(m_paths.root).absolutePath()))
        .relativeFilePath(QDir::cleanPath(QDir(path).absolutePath()));
}

core::FolderDescriptor TavolenSingleContainerEngine::runtimeDirectory()
{
    return m_source->runtimeDirectory();
}

core::FolderDescriptor TavolenSingleContainerEngine::openRuntimeDirectory()
{
    core::FolderDescriptor runtime = runtimeDirectory();
    if (!m_legacyTemplates) {
        // The engine's first opening: the legacy templates there now are the ones to migrate.
        m_legacyTemplates = listLegacyTemplates(runtime);
    }
    return runtime;
}

bool TavolenSingleContainerEngine::mayBeLegacyTemplate(const QString &name) const
{
    // Listed when the caller opened the runtime directory.
    return !m_legacyTemplates || m_legacyTemplates->contains(name);
}

std::optional<QSet<QString>>
TavolenSingleContainerEngine::listLegacyTemplates(const core::FolderDescriptor &runtime) const
{
    const QString folderName = nameBelowRoot(m_paths.templatesDirectory());
    QSet<QString> names;
    try {
        if (const std::optional<core::FolderDescriptor> folder
            = runtime.folderIfPresent(folderName)) {
            for (const QByteArray &entry : folder->entryNames()) {
                names.insert(folderName + u'/' + QFile::decodeName(entry));
            }
        }
    } catch (const core::Error &) {
        // Listed at the next opening; until then every migration looks on disk.
        return std::nullopt;
    }
    return names;
}

QString TavolenSingleContainerEngine::legacyTemplateFileName(const QString &templateKey)
{
    return QStringLiteral("%1.ext4").arg(fnv1a64(templateKey.toUtf8()), 16, 16, QLatin1Char('0'));
}

QCoro::Task<void> TavolenSingleContainerEngine::pull(QString imageReference)
{
    const std::shared_ptr<ImageStoring> store = m_source->makeImageStore();
    bool present = false;
    try {
        co_await store->image(imageReference, false);
        present = true;
    } catch (const std::exception &) {
        // Not in the local store: fetch it below.
    }
    if (!present) {
        co_await store->image(imageReference, true);
    }
}

QCoro::Task<std::shared_ptr<ContainerManaging>> TavolenSingleContainerEngine::containerManager()
{
    if (m_manager) {
        co_return std::shared_ptr<ContainerManaging>(m_manager);
    }
    co_return co_await m_source->makeContainerManager();
}

QCoro::Task<void> TavolenSingleContainerEngine::adoptRunningContainers()
{
    if (m_adoptionDone) {
        co_return;
    }
    const AsyncKeyedLock::Guard turn = co_await m_adoption.acquire(QStringLiteral("adoption"));
    if (m_adoptionDone) {
        co_return;
    }
    // Once, whatever comes of it: a runtime that cannot make a manager runs nothing to adopt.
    m_adoptionDone = true;
    if (!m_source->mayHaveRunningContainers()) {
        co_return;
    }
    try {
        std::shared_ptr<ContainerManaging> manager = co_await containerManager();
        std::vector<AdoptedContainer> running = co_await manager->runningContainers();
        for (AdoptedContainer &adopted : running) {
            // Operations that ran meanwhile know better.
            if (m_containers.contains(adopted.id) || m_stoppedContainers.contains(adopted.id)) {
                continue;
            }
            m_adopted.insert(adopted.id);
            m_containers[adopted.id] = std::move(adopted.handle);
        }
        if (!m_manager) {
            m_manager = std::move(manager);
        }
    } catch (const std::exception &) {
        // Nothing can be known of them; they are cleared when their identifiers are used.
    }
}

QCoro::Task<void>
TavolenSingleContainerEngine::discardContainer(QString id,
                                               std::shared_ptr<ContainerManaging> manager)
{
    bool deleted = false;
    try {
        co_await manager->deleteContainer(id);
        deleted = true;
    } catch (const std::exception &) {
        // Removed from disk below.
    }
    if (!deleted) {
        // By descriptor: a link in the folder's place goes, never what it points at.
        removeQuietly(openRuntimeDirectory(), containerName(id));
    }
}

QCoro::Task<void> TavolenSingleContainerEngine::start(TavolenContainerSpecification specification)
{
    const QString id = specification.id;
    const AsyncKeyedLock::Guard turn = co_await m_containerTurns.acquire(id);
    co_await adoptRunningContainers();
    if (m_containers.contains(id)) {
        throw TavolenSingleContainerEngineError::alreadyRunning(id);
    }
    MadeContainer container = co_await containerToStart(specification);
    std::exception_ptr failure;
    try {
        co_await container.handle->create();
        co_await container.handle->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await abandonStart(id, std::move(container));
        std::rethrow_exception(failure);
    }
    m_containers[id] = std::move(container.handle);
    m_specifications.insert(id, specification);
}

QCoro::Task<TavolenSingleContainerEngine::MadeContainer>
TavolenSingleContainerEngine::containerToStart(TavolenContainerSpecification specification)
{
    const QString id = specification.id;
    const auto recorded = m_specifications.constFind(id);
    const auto stopped = m_stoppedContainers.find(id);
    // Started again only over the service's own image: one that the user could have written
    // meanwhile is never mounted.
    if (recorded != m_specifications.constEnd() && *recorded == specification
        && stopped != m_stoppedContainers.end()
        && openRuntimeDirectory().isOwnImage(containerName(id) + u'/' + rootFileSystemName)) {
        std::unique_ptr<ContainerHandle> handle = std::move(stopped->second);
        m_stoppedContainers.erase(stopped);
        co_return MadeContainer{std::move(handle), false};
    }
    std::shared_ptr<ContainerManaging> manager = co_await containerManager();
    co_await releaseStoppedContainer(specification, manager);
    MadeContainer made = co_await makeContainer(specification, manager);
    m_manager = std::move(manager);
    co_return made;
}

QCoro::Task<void>
TavolenSingleContainerEngine::releaseStoppedContainer(TavolenContainerSpecification specification,
                                                      std::shared_ptr<ContainerManaging> manager)
{
    const QString id = specification.id;
    // Looked up now: other operations ran while the manager was made.
    auto previous = m_stoppedContainers.extract(id);
    if (previous.empty()) {
        co_return;
    }
    // Without a recorded specification (its first start here failed over a root file system
    // found on disk) the record beside that file decides, in makeContainer.
    const auto previousSpecification = m_specifications.constFind(id);
    const bool keep = previousSpecification == m_specifications.constEnd()
                      || keepsRootFileSystem(*previousSpecification, specification);
    m_specifications.remove(id);
    m_pendingPreparedTemplates.remove(id);
    if (keep) {
        // Only the handle is made anew: the root file system, with the container's data, stays
        // for makeContainer to find. The stop releases what the handle may still hold of it.
        try {
            co_await previous.mapped()->stop();
        } catch (const std::exception &) {
            // Already stopped.
        }
    } else {
        try {
            co_await manager->deleteContainer(id);
        } catch (const std::exception &) {
            // makeContainer clears what is left.
        }
    }
}

QCoro::Task<void> TavolenSingleContainerEngine::abandonStart(QString id, MadeContainer container)
{
    try {
        co_await container.handle->stop();
    } catch (const std::exception &) {
        // The create or start error is the one to report.
    }
    if (!container.fresh) {
        m_stoppedContainers[id] = std::move(container.handle);
        co_return;
    }
    // Nothing of the container's own was there before: nothing of it stays, neither its folder
    // nor its address.
    container.handle.reset();
    m_pendingPreparedTemplates.remove(id);
    const std::shared_ptr<ContainerManaging> manager = m_manager;
    co_await discardContainer(id, manager);
}

QCoro::Task<TavolenSingleContainerEngine::MadeContainer>
TavolenSingleContainerEngine::makeContainer(TavolenContainerSpecification specification,
                                            std::shared_ptr<ContainerManaging> manager)
{
    const QString id = specification.id;
    // Opened once: everything below is reached through this folder.
    const core::FolderDescriptor runtime = openRuntimeDirectory();
    const std::optional<QString> templateFile
        = co_await existingTemplateFile(specification, runtime, true);
    MadeContainer kept = co_await containerOnKeptRootFileSystem(specification, runtime, manager);
    if (kept.handle) {
        co_return kept;
    }
    if (runtime.status(containerName(id))) {
        co_await discardContainer(id, manager);
    }
    if (!templateFile) {
        MadeContainer made = co_await containerFromImage(specification, runtime, manager);
        co_return made;
    }
    MadeContainer made
        = co_await containerFromTemplate(specification, *templateFile, runtime, manager);
    co_return made;
}

QCoro::Task<TavolenSingleContainerEngine::MadeContainer>
TavolenSingleContainerEngine::containerOnKeptRootFileSystem(
    TavolenContainerSpecification specification,
    core::FolderDescriptor runtime,
    std::shared_ptr<ContainerManaging> manager)
{
    const QString name = containerName(specification.id);
    const QString rootFileSystem = name + u'/' + rootFileSystemName;
    // A root file system left on disk is used again when it was made from the same image and
    // template key; any other is replaced, as a new image needs.
    if (!runtime.isFile(rootFileSystem)) {
        co_return MadeContainer{};
    }
    const std::optional<RootFileSystemOrigin> origin
        = RootFileSystemOrigin::read(runtime.folder(name));
    if (!origin || !origin->serves(originOf(specification))) {
        co_return MadeContainer{};
    }
    if (!runtime.isOwnImage(rootFileSystem)) {
        // Someone else could have written it (an earlier installation gave the user their
        // images): it is never mounted. A database's holds the project's data and is made again
        // with its contents; any other is made again from its template or image.
        if (specification.environmentComponentRole
            != core::StoredEnvironmentComponentRole::Database) {
            co_return MadeContainer{};
        }
        const AsyncKeyedLock::Guard remaking = co_await m_remakes.acquire(QString());
        co_await manager->remakeRootFileSystem(specification.id,
                                               specification.rootFileSystemSizeInBytes);
    }
    if (*origin != originOf(specification)) {
        // The same image under the reference it is pulled by now.
        originOf(specification).write(runtime.folder(name));
    }
    ContainerImage image
        = co_await manager->imageStore().image(specification.imageReference, false);
    std::unique_ptr<ContainerHandle> handle
        = co_await manager->createContainerOnFile(specification.id,
                                                  std::move(image),
                                                  runtime.pathOf(rootFileSystem),
                                                  specification.networking,
                                                  configurationStep(specification));
    co_return MadeContainer{std::move(handle), false};
}

QCoro::Task<TavolenSingleContainerEngine::MadeContainer>
TavolenSingleContainerEngine::containerFromImage(TavolenContainerSpecification specification,
                                                 core::FolderDescriptor runtime,
                                                 std::shared_ptr<ContainerManaging> manager)
{
    std::unique_ptr<ContainerHandle> handle
        = co_await manager->createContainer(specification.id,
                                            specification.imageReference,
                                            specification.rootFileSystemSizeInBytes,
                                            specification.networking,
                                            configurationStep(specification));
    // Without this record the next start would not trust the file and make it anew.
    originOf(specification).write(runtime.folder(containerName(specification.id)));
    if (!specification.requiresPreparation) {
        co_await cacheTemplate(specification, runtime);
    }
    co_return MadeContainer{std::move(handle), true};
}

QCoro::Task<TavolenSingleContainerEngine::MadeContainer>
TavolenSingleContainerEngine::containerFromTemplate(TavolenContainerSpecification specification,
                                                    QString templateFile,
                                                    core::FolderDescriptor runtime,
                                                    std::shared_ptr<ContainerManaging> manager)
{
    const QString name = containerName(specification.id);
    const QString rootFileSystem = name + u'/' + rootFileSystemName;
    // With its parents: a fresh runtime directory has no container folder yet.
    const core::FolderDescriptor folder = runtime.makeFolders(name);
    std::unique_ptr<ContainerHandle> handle;
    std::exception_ptr failure;
    try {
        co_await cloneTemplate(runtime, templateFile, rootFileSystem);
        originOf(specification).write(folder);
        ContainerImage image
            = co_await manager->imageStore().image(specification.imageReference, false);
        handle = co_await manager->createContainerOnFile(specification.id,
                                                         std::move(image),
                                                         runtime.pathOf(rootFileSystem),
                                                         specification.networking,
                                                         configurationStep(specification));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The next attempt starts clean.
        removeQuietly(runtime, name);
        std::rethrow_exception(failure);
    }
    co_return MadeContainer{std::move(handle), true};
}

ContainerConfigurationStep
TavolenSingleContainerEngine::configurationStep(const TavolenContainerSpecification &specification)
{
    return [specification](ContainerConfiguration &configuration) {
        configure(configuration, specification);
    };
}

QCoro::Task<void> TavolenSingleContainerEngine::stop(QString id)
{
    const AsyncKeyedLock::Guard turn = co_await m_containerTurns.acquire(id);
    co_await adoptRunningContainers();
    auto running = m_containers.extract(id);
    if (running.empty()) {
        throw TavolenSingleContainerEngineError::notRunning(id);
    }
    std::unique_ptr<ContainerHandle> handle = std::move(running.mapped());

    co_await askToEnd(handle.get());
    std::exception_ptr failure;
    try {
        co_await handle->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_containers[id] = std::move(handle);
        std::rethrow_exception(failure);
    }

    if (m_adopted.remove(id)) {
        // Its specification is not known: what stays is its folder, which the next start uses
        // again when its image is unchanged.
        co_return;
    }
    if (m_pendingPreparedTemplates.remove(id)) {
        co_await takePreparedTemplate(id);
    }
    m_stoppedContainers[id] = std::move(handle);
}

QCoro::Task<void> TavolenSingleContainerEngine::askToEnd(ContainerHandle *handle)
{
    try {
        co_await handle->signal(SIGTERM);
    } catch (const std::exception &) {
        // The forced stop ends it anyway.
    }
    try {
        co_await handle->wait(m_stopGracePeriod);
    } catch (const std::exception &) {
        // Time-out or failure: the forced stop ends it.
    }
}

QCoro::Task<void> TavolenSingleContainerEngine::takePreparedTemplate(QString id)
{
    const auto specification = m_specifications.constFind(id);
    if (specification == m_specifications.constEnd()) {
        co_return;
    }
    try {
        const core::FolderDescriptor runtime = openRuntimeDirectory();
        co_await cacheTemplate(TavolenContainerSpecification(*specification), runtime);
    } catch (const std::exception &) {
        // The template is taken at another stop; the container stopped all the same.
    }
}

QCoro::Task<bool> TavolenSingleContainerEngine::isRunning(QString id)
{
    co_await adoptRunningContainers();
    co_return m_containers.contains(id);
}

QCoro::Task<QStringList> TavolenSingleContainerEngine::runningContainers()
{
    co_await adoptRunningContainers();
    QStringList ids;
    for (const auto &running : m_containers) {
        ids.append(running.first);
    }
    co_return ids;
}

QCoro::Task<std::optional<QString>> TavolenSingleContainerEngine::hostAddress(QString id)
{
    co_await adoptRunningContainers();
    const auto running = m_containers.find(id);
    if (running == m_containers.end()) {
        co_return std::nullopt;
    }
    const QList<ContainerNetworkInterface> &interfaces
        = running->second->configuration().interfaces;
    if (interfaces.isEmpty()) {
        co_return std::nullopt;
    }
    co_return QString(interfaces.first().ipv4Address);
}

QCoro::Task<std::optional<ContainerExit>> TavolenSingleContainerEngine::exitOf(QString id)
{
    const auto running = m_containers.find(id);
    if (running == m_containers.end()) {
        co_return std::nullopt;
    }
    co_return running->second->exitStatus();
}

QCoro::Task<QString> TavolenSingleContainerEngine::logs(QString id)
{
    const QString name = containerName(id) + u'/' + bootLogName;
    const core::FolderDescriptor runtime = openRuntimeDirectory();
    const std::optional<QByteArray> bytes = runtime.readTail(name, largestLogPart);
    if (!bytes) {
        co_return QString();
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError()) {
        throw core::FileError(runtime.pathOf(name),
                              QStringLiteral("The file is not valid UTF-8 text."));
    }
    co_return text;
}

QCoro::Task<core::ProjectRuntimeResourceUsage>
TavolenSingleContainerEngine::resourceUsage(QStringList ids)
{
    co_await adoptRunningContainers();
    core::ProjectRuntimeResourceUsage usage;
    for (const QString &id : std::as_const(ids)) {
        if (m_containers.contains(id)) {
            ++usage.activeServiceCount;
            const auto specification = m_specifications.constFind(id);
            if (specification != m_specifications.constEnd()) {
                usage.reservedMemoryInBytes += specification->memoryInBytes;
            }
        }
        usage.diskUsageInBytes += allocatedSizeOfContainer(id);
    }
    co_return usage;
}

quint64 TavolenSingleContainerEngine::allocatedSizeOfContainer(const QString &id)
{
    try {
        const std::optional<core::FolderDescriptor> folder
            = openRuntimeDirectory().folderIfPresent(containerName(id));
        // Allocated blocks, so sparse and cloned files count only what they use; hidden entries
        // are skipped, hidden folders not entered.
        return folder ? folder->allocatedSize() : 0;
    } catch (const core::Error &) {
        return 0;
    }
}

QCoro::Task<void> TavolenSingleContainerEngine::prepareReusableTemplate(QString id)
{
    m_pendingPreparedTemplates.insert(id);
    co_return;
}

QCoro::Task<bool>
TavolenSingleContainerEngine::hasReusableTemplate(TavolenContainerSpecification specification)
{
    co_return existingTemplateFile(specification, openRuntimeDirectory()).has_value();
}

QCoro::Task<void>
TavolenSingleContainerEngine::migrateReusableTemplate(TavolenContainerSpecification specification)
{
    // Only to an environment's package: without one the runtime directory stays unopened.
    const std::optional<QString> target = environmentTemplateFile(specification);
    if (!target) {
        co_return;
    }
    const core::FolderDescriptor runtime = openRuntimeDirectory();
    co_await migrateLegacyTemplateIfNeeded(specification, *target, runtime);
}

QCoro::Task<void> TavolenSingleContainerEngine::deleteContainer(QString id)
{
    const AsyncKeyedLock::Guard turn = co_await m_containerTurns.acquire(id);
    co_await adoptRunningContainers();
    if (m_containers.contains(id)) {
        throw TavolenSingleContainerEngineError::alreadyRunning(id);
    }
    m_stoppedContainers.erase(id);
    m_specifications.remove(id);
    m_pendingPreparedTemplates.remove(id);

    const QString name = containerName(id);
    if (!openRuntimeDirectory().status(name)) {
        co_return;
    }
    std::shared_ptr<ContainerManaging> manager = co_await containerManager();
    std::exception_ptr failure;
    try {
        co_await manager->deleteContainer(id);
    } catch (...) {
        failure = std::current_exception();
    }
    // By descriptor: a link in the folder's place is removed, never followed.
    const core::FolderDescriptor runtime = runtimeDirectory();
    if (failure && runtime.status(name)) {
        runtime.remove(name);
    }
    m_manager = std::move(manager);
}

// Templates

QString TavolenSingleContainerEngine::legacyTemplateFile(
    const TavolenContainerSpecification &specification) const
{
    return nameBelowRoot(m_paths.templatesDirectory()) + u'/'
           + legacyTemplateFileName(specification.templateKey);
}

std::optional<QString> TavolenSingleContainerEngine::environmentTemplateFile(
    const TavolenContainerSpecification &specification) const
{
    if (!specification.environmentDefinition || !specification.environmentComponentRole) {
        return std::nullopt;
    }
    return nameBelowRoot(
        core::StoredEnvironmentPackage::package(specification.environmentDefinition->id, m_paths)
            .templateFile(*specification.environmentComponentRole));
}

std::optional<QString> TavolenSingleContainerEngine::existingTemplateFile(
    const TavolenContainerSpecification &specification, const core::FolderDescriptor &runtime) const
{
    if (auto environmentTemplate = environmentTemplateFile(specification);
        environmentTemplate && isFreeImage(runtime, *environmentTemplate)) {
        return environmentTemplate;
    }
    QString legacyTemplate = legacyTemplateFile(specification);
    if (isFreeImage(runtime, legacyTemplate)) {
        return legacyTemplate;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>>
TavolenSingleContainerEngine::existingTemplateFile(TavolenContainerSpecification specification,
                                                   core::FolderDescriptor runtime,
                                                   bool migratingLegacy)
{
    const std::optional<QString> environmentTemplate = environmentTemplateFile(specification);
    if (environmentTemplate && isFreeImage(runtime, *environmentTemplate)) {
        co_return environmentTemplate;
    }
    if (migratingLegacy && environmentTemplate) {
        if (std::optional<QString> migrated = co_await migrateLegacyTemplateIfNeeded(
                specification, *environmentTemplate, runtime)) {
            co_return migrated;
        }
    }
    co_return existingTemplateFile(specification, runtime);
}

QCoro::Task<std::optional<QString>> TavolenSingleContainerEngine::migrateLegacyTemplateIfNeeded(
    TavolenContainerSpecification specification, QString target, core::FolderDescriptor runtime)
{
    const QString legacyTemplate = legacyTemplateFile(specification);
    if (!mayBeLegacyTemplate(legacyTemplate)) {
        co_return std::nullopt;
    }
    const AsyncKeyedLock::Guard turn = co_await m_templateWrites.acquire(target);
    if (isFreeImage(runtime, target)) {
        co_return std::optional<QString>(target);
    }
    if (!isFreeImage(runtime, legacyTemplate)) {
        co_return std::nullopt;
    }
    runtime.makeFolders(parentName(target));
    co_await cloneTemplate(runtime, legacyTemplate, target);
    writeEnvironmentManifestIfNeeded(runtime, specification);
    co_return std::optional<QString>(target);
}

QCoro::Task<void>
TavolenSingleContainerEngine::cacheTemplate(TavolenContainerSpecification specification,
                                            core::FolderDescriptor runtime)
{
    const QString source = containerName(specification.id) + u'/' + rootFileSystemName;
    if (!runtime.isOwnImage(source)) {
        co_return;
    }
    const std::optional<QString> environmentTemplate = environmentTemplateFile(specification);
    const QString target = environmentTemplate.value_or(legacyTemplateFile(specification));
    // Two containers of one kind stopping together: the second finds the first one's template.
    const AsyncKeyedLock::Guard turn = co_await m_templateWrites.acquire(target);
    runtime.makeFolders(parentName(target));
    if (!isFreeImage(runtime, target)) {
        co_await cloneTemplate(runtime, source, target);
        if (!environmentTemplate && m_legacyTemplates) {
            m_legacyTemplates->insert(target);
        }
    }
    writeEnvironmentManifestIfNeeded(runtime, specification);
}

QCoro::Task<void> TavolenSingleContainerEngine::cloneTemplate(core::FolderDescriptor runtime,
                                                              QString source,
                                                              QString destination)
{
    // Both sides lie in the user's runtime directory: the source is opened through it and must
    // be one of the service's own images.
    const core::FileDescriptor input = runtime.openFile(source, O_RDONLY | O_NONBLOCK);
    struct stat before
    {};
    for (;;) {
        if (::fstat(input.get(), &before) != 0 || !core::isOwnImage(before)) {
            throw core::FileError(runtime.pathOf(source),
                                  QStringLiteral("Is not an image the service made and keeps."));
        }
        if (changesWouldShow(before)) {
            break;
        }
        co_await sleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1), {});
    }
    if (const std::optional<QString> untrusted
        = m_library->trustedFileSystem(runtime).whyUntrusted(input.get())) {
        throw core::FileError(runtime.pathOf(source), QStringLiteral("It %1.").arg(*untrusted));
    }
    // A container's image that is still attached changes under the copy.
    const core::FileIdentity identity{before.st_dev, before.st_ino};
    if (const QList<core::LoopAttachment> attached = core::loopAttachmentsOf(identity);
        !attached.isEmpty()) {
        throw core::FileError(runtime.pathOf(source),
                              QStringLiteral("Is in use by the loop device %1 and is not copied.")
                                  .arg(attached.first().device));
    }
    // The copy is the service's own and has no name until it is whole. It holds as many blocks
    // as the source, though a clone shares them until either is written: they are allocated to
    // it with the user's rights before root writes it, and what it did not write goes back.
    const core::FolderDescriptor folder = runtime.folder(parentName(destination));
    const QString subject = QStringLiteral("The copy of %1").arg(runtime.pathOf(source));
    m_library->freeSpace().require(
        folder.get(), folder.path(), subject, core::FreeSpace::heldBytes(before));
    const core::FileDescriptor copy = folder.makeUnnamedFile(0600);
    if (::ftruncate(copy.get(), before.st_size) != 0) {
        throw core::FileError(folder.path(), core::systemReason(errno));
    }
    core::FreeSpace::allocate(
        copy.get(), runtime.rights().get(), folder.path(), subject, input.get());
    co_await m_library->cloneFile(core::descriptorPath(input.get()),
                                  core::descriptorPath(copy.get()));
    core::FreeSpace::giveBack(copy.get(), folder.path());
    // The user can rename the source into a container's folder and start that container while
    // it is copied: a copy of a source that was attached or changed meanwhile may be torn.
    struct stat after
    {};
    if (::fstat(input.get(), &after) != 0 || !unchanged(before, after)
        || !core::loopAttachmentsOf(identity).isEmpty()) {
        throw core::FileError(runtime.pathOf(source),
                              QStringLiteral("Was changed or put to use while it was copied; the "
                                             "copy is discarded."));
    }
    folder.linkUnnamed(copy.get(), leafName(destination));
}

void TavolenSingleContainerEngine::writeEnvironmentManifestIfNeeded(
    const core::FolderDescriptor &runtime, const TavolenContainerSpecification &specification)
{
    if (!specification.environmentDefinition || !specification.environmentComponentRole) {
        return;
    }
    const core::StoredEnvironmentComponentRole role = *specification.environmentComponentRole;
    const auto package
        = core::StoredEnvironmentPackage::package(specification.environmentDefinition->id, m_paths);
    const QString manifestName = nameBelowRoot(package.manifestFile());
    runtime.makeFolders(parentName(manifestName));
    // Read and written without a wait in between, so two roles saved together both stay listed.
    std::optional<core::StoredEnvironmentManifest> existing;
    try {
        if (const std::optional<QByteArray> bytes
            = runtime.readFileIfPresent(manifestName, largestManifest)) {
            existing = core::StoredEnvironmentManifest::fromDocument(*bytes);
        }
    } catch (const core::Error &) {
        // Unreadable or not a manifest: a new one replaces it.
    }
    const QDateTime now
        = m_clock ? m_clock()
                  : QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    const auto manifest = core::StoredEnvironmentManifest::recording(
        existing,
        *specification.environmentDefinition,
        core::StoredEnvironmentComponent{role,
                                         core::StoredEnvironmentPackage::templateFileName(role),
                                         specification.imageReference,
                                         specification.templateKey},
        now);
    runtime.writeFile(manifestName, manifest.document());
}

} // namespace tavolen::runtime
