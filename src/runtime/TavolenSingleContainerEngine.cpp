#include "runtime/TavolenSingleContainerEngine.h"

#include "core/Files.h"
#include "core/StoredEnvironmentPackage.h"
#include "runtime/RootFileSystemOrigin.h"
#include "runtime/RuntimeHostSystem.h"
#include "runtime/TavolenContainerConfiguration.h"
#include "runtime/TavolenContainerManagerFactory.h"
#include "runtime/TavolenRuntimeContainerManagerSource.h"
#include "runtime/TavolenRuntimeResourceChecker.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <sys/stat.h>
#include <utility>

namespace tavolen::runtime {

namespace {

constexpr QLatin1String rootFileSystemName{"rootfs.ext4"};
constexpr QLatin1String bootLogName{"bootlog.log"};

quint64 fnv1a64(const QByteArray &bytes)
{
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The root file system is the same when it comes from the same image and template key; other
// fields only change how the container runs.
bool keepsRootFileSystem(const TavolenContainerSpecification &previous,
                         const TavolenContainerSpecification &next)
{
    return previous.imageReference == next.imageReference
           && previous.templateKey == next.templateKey;
}

RootFileSystemOrigin originOf(const TavolenContainerSpecification &specification)
{
    return RootFileSystemOrigin{specification.imageReference, specification.templateKey};
}

void removeFolderQuietly(const QString &path)
{
    QDir(path).removeRecursively();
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

QCoro::Task<void> TavolenSingleContainerEngine::start(TavolenContainerSpecification specification)
{
    const QString id = specification.id;
    if (m_containers.contains(id)) {
        throw TavolenSingleContainerEngineError::alreadyRunning(id);
    }

    std::unique_ptr<ContainerHandle> handle;
    const auto recorded = m_specifications.constFind(id);
    const auto stopped = m_stoppedContainers.find(id);
    if (recorded != m_specifications.constEnd() && *recorded == specification
        && stopped != m_stoppedContainers.end()) {
        handle = std::move(stopped->second);
        m_stoppedContainers.erase(stopped);
    } else {
        std::shared_ptr<ContainerManaging> manager = co_await containerManager();
        // Looked up again: other operations ran while the manager was made.
        if (auto previous = m_stoppedContainers.extract(id); !previous.empty()) {
            const auto previousSpecification = m_specifications.constFind(id);
            const bool keep = previousSpecification != m_specifications.constEnd()
                              && keepsRootFileSystem(*previousSpecification, specification);
            m_specifications.remove(id);
            m_pendingPreparedTemplates.remove(id);
            if (keep) {
                // Only the handle is made anew: the root file system, with the container's data,
                // stays for makeContainer to find. The stop releases what the handle may still
                // hold of it.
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
        handle = co_await makeContainer(specification, manager);
        m_manager = std::move(manager);
    }

    std::exception_ptr failure;
    try {
        co_await handle->create();
        co_await handle->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await handle->stop();
        } catch (const std::exception &) {
            // The create or start error is the one to report.
        }
        m_stoppedContainers[id] = std::move(handle);
        std::rethrow_exception(failure);
    }
    m_containers[id] = std::move(handle);
    m_specifications.insert(id, specification);
}

QCoro::Task<std::unique_ptr<ContainerHandle>>
TavolenSingleContainerEngine::makeContainer(TavolenContainerSpecification specification,
                                            std::shared_ptr<ContainerManaging> manager)
{
    const QString id = specification.id;
    const QString directory = containerDirectory(id);
    const QString rootFileSystem = QDir(directory).filePath(rootFileSystemName);
    const ContainerConfigurationStep configure = configurationStep(specification);

    const std::optional<QString> templateFile = co_await existingTemplateFile(specification, true);

    // A root file system left on disk is used again when it was made from the same image and
    // template key; any other is replaced, as a new image needs.
    if (QFileInfo::exists(rootFileSystem)
        && RootFileSystemOrigin::read(directory) == originOf(specification)) {
        ContainerImage image
            = co_await manager->imageStore().image(specification.imageReference, false);
        co_return co_await manager->createContainerOnFile(
            id, std::move(image), rootFileSystem, specification.networking, configure);
    }

    if (QFileInfo::exists(directory)) {
        bool deleted = false;
        try {
            co_await manager->deleteContainer(id);
            deleted = true;
        } catch (const std::exception &) {
            // Removed from disk below.
        }
        if (!deleted) {
            removeFolderQuietly(directory);
        }
    }

    if (!templateFile) {
        std::unique_ptr<ContainerHandle> handle
            = co_await manager->createContainer(id,
                                                specification.imageReference,
                                                specification.rootFileSystemSizeInBytes,
                                                specification.networking,
                                                configure);
        // Without this record the next start would not trust the file and make it anew.
        originOf(specification).write(directory);
        adopt(QDir(directory).filePath(RootFileSystemOrigin::fileName));
        if (!specification.requiresPreparation) {
            co_await cacheTemplate(specification);
        }
        co_return handle;
    }

    // With its parents: a fresh runtime directory has no container folder yet.
    makeFolder(directory);
    std::unique_ptr<ContainerHandle> handle;
    std::exception_ptr failure;
    try {
        co_await cloneTemplate(*templateFile, rootFileSystem);
        originOf(specification).write(directory);
        adopt(QDir(directory).filePath(RootFileSystemOrigin::fileName));
        ContainerImage image
            = co_await manager->imageStore().image(specification.imageReference, false);
        handle = co_await manager->createContainerOnFile(
            id, std::move(image), rootFileSystem, specification.networking, configure);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The next attempt starts clean.
        removeFolderQuietly(directory);
        std::rethrow_exception(failure);
    }
    co_return handle;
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
    auto running = m_containers.extract(id);
    if (running.empty()) {
        throw TavolenSingleContainerEngineError::notRunning(id);
    }
    std::unique_ptr<ContainerHandle> handle = std::move(running.mapped());

    try {
        co_await handle->signal(SIGTERM);
    } catch (const std::exception &) {
        // The forced stop below ends it anyway.
    }
    try {
        co_await handle->wait(m_stopGracePeriod);
    } catch (const std::exception &) {
        // Time-out or failure: the forced stop below ends it.
    }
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

    if (m_pendingPreparedTemplates.remove(id)) {
        const auto specification = m_specifications.constFind(id);
        if (specification != m_specifications.constEnd()) {
            try {
                co_await cacheTemplate(TavolenContainerSpecification(*specification));
            } catch (const std::exception &) {
                // The template is taken at another stop; the container stopped all the same.
            }
        }
    }
    m_stoppedContainers[id] = std::move(handle);
}

QCoro::Task<bool> TavolenSingleContainerEngine::isRunning(QString id)
{
    co_return m_containers.contains(id);
}

QCoro::Task<std::optional<QString>> TavolenSingleContainerEngine::hostAddress(QString id)
{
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

QCoro::Task<QString> TavolenSingleContainerEngine::logs(QString id)
{
    const QString path = QDir(containerDirectory(id)).filePath(bootLogName);
    if (!QFileInfo::exists(path)) {
        co_return QString();
    }
    const QByteArray bytes = core::readFile(path);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw core::FileError(path, QStringLiteral("The file is not valid UTF-8 text."));
    }
    co_return text;
}

QCoro::Task<core::ProjectRuntimeResourceUsage>
TavolenSingleContainerEngine::resourceUsage(QStringList ids)
{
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

quint64 TavolenSingleContainerEngine::allocatedSizeOfContainer(const QString &id) const
{
    const QString directory = containerDirectory(id);
    if (!QFileInfo(directory).isDir()) {
        return 0;
    }
    quint64 total = 0;
    // Hidden entries are skipped, hidden folders not entered.
    QDirIterator entries(directory,
                         QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat status
        {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0
            || !S_ISREG(status.st_mode)) {
            continue;
        }
        // Allocated blocks, so sparse and cloned files count only what they use.
        total += static_cast<quint64>(status.st_blocks) * 512U;
    }
    return total;
}

QCoro::Task<void> TavolenSingleContainerEngine::prepareReusableTemplate(QString id)
{
    m_pendingPreparedTemplates.insert(id);
    co_return;
}

QCoro::Task<bool>
TavolenSingleContainerEngine::hasReusableTemplate(TavolenContainerSpecification specification)
{
    co_return existingTemplateFile(specification).has_value();
}

QCoro::Task<void>
TavolenSingleContainerEngine::migrateReusableTemplate(TavolenContainerSpecification specification)
{
    co_await migrateLegacyTemplateIfNeeded(std::move(specification));
}

QCoro::Task<void> TavolenSingleContainerEngine::deleteContainer(QString id)
{
    if (m_containers.contains(id)) {
        throw TavolenSingleContainerEngineError::alreadyRunning(id);
    }
    m_stoppedContainers.erase(id);
    m_specifications.remove(id);
    m_pendingPreparedTemplates.remove(id);

    const QString directory = containerDirectory(id);
    if (!QFileInfo::exists(directory)) {
        co_return;
    }
    std::shared_ptr<ContainerManaging> manager = co_await containerManager();
    std::exception_ptr failure;
    try {
        co_await manager->deleteContainer(id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && QFileInfo::exists(directory) && !QDir(directory).removeRecursively()) {
        throw core::FileError(directory, QStringLiteral("The folder could not be removed."));
    }
    m_manager = std::move(manager);
}

// Templates

QString TavolenSingleContainerEngine::legacyTemplateFile(
    const TavolenContainerSpecification &specification) const
{
    return QDir(m_paths.templatesDirectory())
        .filePath(legacyTemplateFileName(specification.templateKey));
}

std::optional<QString> TavolenSingleContainerEngine::environmentTemplateFile(
    const TavolenContainerSpecification &specification) const
{
    if (!specification.environmentDefinition || !specification.environmentComponentRole) {
        return std::nullopt;
    }
    return core::StoredEnvironmentPackage::package(specification.environmentDefinition->id, m_paths)
        .templateFile(*specification.environmentComponentRole);
}

std::optional<QString> TavolenSingleContainerEngine::existingTemplateFile(
    const TavolenContainerSpecification &specification) const
{
    if (auto environmentTemplate = environmentTemplateFile(specification);
        environmentTemplate && QFileInfo(*environmentTemplate).isFile()) {
        return environmentTemplate;
    }
    QString legacyTemplate = legacyTemplateFile(specification);
    if (QFileInfo(legacyTemplate).isFile()) {
        return legacyTemplate;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>>
TavolenSingleContainerEngine::existingTemplateFile(TavolenContainerSpecification specification,
                                                   bool migratingLegacy)
{
    if (auto environmentTemplate = environmentTemplateFile(specification);
        environmentTemplate && QFileInfo(*environmentTemplate).isFile()) {
        co_return environmentTemplate;
    }
    if (migratingLegacy) {
        if (std::optional<QString> migrated
            = co_await migrateLegacyTemplateIfNeeded(specification)) {
            co_return migrated;
        }
    }
    co_return existingTemplateFile(specification);
}

QCoro::Task<std::optional<QString>> TavolenSingleContainerEngine::migrateLegacyTemplateIfNeeded(
    TavolenContainerSpecification specification)
{
    const std::optional<QString> target = environmentTemplateFile(specification);
    if (!target) {
        co_return std::nullopt;
    }
    const AsyncKeyedLock::Guard turn = co_await m_templateWrites.acquire(*target);
    if (QFileInfo(*target).isFile()) {
        co_return target;
    }
    const QString legacyTemplate = legacyTemplateFile(specification);
    if (!QFileInfo(legacyTemplate).isFile()) {
        co_return std::nullopt;
    }
    makeFolder(QFileInfo(*target).absolutePath());
    co_await cloneTemplate(legacyTemplate, *target);
    writeEnvironmentManifestIfNeeded(specification);
    co_return target;
}

QCoro::Task<void>
TavolenSingleContainerEngine::cacheTemplate(TavolenContainerSpecification specification)
{
    const QString source = QDir(containerDirectory(specification.id)).filePath(rootFileSystemName);
    if (!QFileInfo(source).isFile()) {
        co_return;
    }
    const QString target
        = environmentTemplateFile(specification).value_or(legacyTemplateFile(specification));
    // Two containers of one kind stopping together: the second finds the first one's template.
    const AsyncKeyedLock::Guard turn = co_await m_templateWrites.acquire(target);
    makeFolder(QFileInfo(target).absolutePath());
    if (!QFileInfo::exists(target)) {
        co_await cloneTemplate(source, target);
    }
    writeEnvironmentManifestIfNeeded(specification);
}

QCoro::Task<void> TavolenSingleContainerEngine::cloneTemplate(QString source, QString destination)
{
    const QFileInfo target(destination);
    const QString partial = target.dir().filePath(QStringLiteral(".") + target.fileName()
                                                  + QStringLiteral(".partial"));
    QFile::remove(partial);
    std::exception_ptr failure;
    try {
        co_await m_library->cloneFile(source, partial);
        adopt(partial);
        // The rename is the commit point: until it, nothing stands at the destination.
        if (::rename(QFile::encodeName(partial).constData(),
                     QFile::encodeName(destination).constData())
            != 0) {
            throw core::FileError(destination, core::systemReason(errno));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QFile::remove(partial);
        std::rethrow_exception(failure);
    }
}

void TavolenSingleContainerEngine::writeEnvironmentManifestIfNeeded(
    const TavolenContainerSpecification &specification)
{
    if (!specification.environmentDefinition || !specification.environmentComponentRole) {
        return;
    }
    const core::StoredEnvironmentComponentRole role = *specification.environmentComponentRole;
    const auto package
        = core::StoredEnvironmentPackage::package(specification.environmentDefinition->id, m_paths);
    makeFolder(package.directoryPath());
    // Read and written without a wait in between, so two roles saved together both stay listed.
    const QDateTime now
        = m_clock ? m_clock()
                  : QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    const auto manifest = core::StoredEnvironmentManifest::recording(
        package.readManifest(),
        *specification.environmentDefinition,
        core::StoredEnvironmentComponent{role,
                                         core::StoredEnvironmentPackage::templateFileName(role),
                                         specification.imageReference,
                                         specification.templateKey},
        now);
    package.writeManifest(manifest);
    adopt(package.manifestFile());
}

void TavolenSingleContainerEngine::adopt(const QString &path) const
{
    core::matchOwner(path, m_paths.root);
}

void TavolenSingleContainerEngine::makeFolder(const QString &path) const
{
    // Each folder made is given to the runtime's owner.
    core::makeOwnedFolders(m_paths.root, path);
}

} // namespace tavolen::runtime
