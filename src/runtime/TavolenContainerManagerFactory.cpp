/*
 * Checks that the runtime resources are ready, reads the kernel's file name from the installed
 * manifest and asks the shared container library for a manager over the runtime directory.
 * configuration() is the common step: on every call it reads the resource status, prepares the
 * storage and parses the manifest. makeContainerManager() runs configuration() only after the host
 * system check passes. Failures are thrown as TavolenContainerManagerFactoryError, and its case
 * and status tell the caller what to show.
 */
#include "runtime/TavolenContainerManagerFactory.h"

#include "core/Files.h"
#include "core/TavolenRuntimeResourceManifest.h"
#include "runtime/RuntimeDirectory.h"

#include <QDir>

namespace tavolen::runtime {

TavolenContainerManagerFactoryError::TavolenContainerManagerFactoryError(
    Case errorCase, core::TavolenRuntimeResourceStatus status, QString description)
    : core::Error(std::move(description))
    , m_case(errorCase)
    , m_status(std::move(status))
{}

TavolenContainerManagerFactoryError
TavolenContainerManagerFactoryError::runtimeNotReady(core::TavolenRuntimeResourceStatus status)
{
    return {Case::RuntimeNotReady,
            std::move(status),
            QStringLiteral("Tavolen Runtime is not ready. Install or repair it in Settings.")};
}

TavolenContainerManagerFactoryError TavolenContainerManagerFactoryError::unreadableManifest()
{
    return {Case::UnreadableManifest,
            core::TavolenRuntimeResourceStatus::notInstalled(),
            QStringLiteral("The Tavolen Runtime manifest could not be read.")};
}

TavolenContainerManagerFactory::TavolenContainerManagerFactory(
    TavolenRuntimeStorage storage,
    std::shared_ptr<const TavolenRuntimeResourceChecking> resourceChecker,
    std::shared_ptr<ContainerLibrary> library,
    RuntimeHostSystem hostSystem)
    : m_storage(std::move(storage))
    , m_resourceChecker(std::move(resourceChecker))
    , m_library(std::move(library))
    , m_hostSystem(std::move(hostSystem))
{}

TavolenRuntimeConfiguration TavolenContainerManagerFactory::configuration() const
{
    const core::TavolenRuntimeResourceStatus status = m_resourceChecker->status();
    // An unready status is thrown together with the status found, before the storage is touched.
    if (!status.isReady()) {
        throw TavolenContainerManagerFactoryError::runtimeNotReady(status);
    }
    const core::TavolenRuntimePaths paths = m_storage.prepare();

    // The manifest may have changed since the check.
    core::TavolenRuntimeResourceManifest manifest;
    // A missing manifest and one that fromDocument rejects both end as unreadableManifest. The
    // error thrown for missing bytes is itself a core::Error, so the catch below throws the same
    // case again. Errors from prepare() happen outside this try and pass on unchanged.
    try {
        const std::optional<QByteArray> bytes = RuntimeDirectory::readManifest(paths);
        if (!bytes) {
            throw TavolenContainerManagerFactoryError::unreadableManifest();
        }
        manifest = core::TavolenRuntimeResourceManifest::fromDocument(*bytes);
    } catch (const core::Error &) {
        throw TavolenContainerManagerFactoryError::unreadableManifest();
    }
    return TavolenRuntimeConfiguration{
        QUrl::fromLocalFile(QDir(paths.kernelsDirectory()).filePath(manifest.kernelFileName)),
        QUrl::fromLocalFile(paths.initFileSystemFile()),
    };
}

QCoro::Task<std::shared_ptr<ContainerManaging>>
TavolenContainerManagerFactory::makeContainerManager() const
{
    if (!m_hostSystem.isSupported()) {
        throw TavolenContainerManagerFactoryError::runtimeNotReady(
            core::TavolenRuntimeResourceStatus::incompatibleManifest());
    }
    const TavolenRuntimeConfiguration runtime = configuration();
    // The library is copied into a local owner so that it stays alive for the whole await, even if
    // the factory is destroyed while the task is suspended.
    const std::shared_ptr<ContainerLibrary> library = m_library;
    co_return co_await library->makeContainerManager(m_storage.runtimeDirectory(),
                                                     runtime.kernelURL.toLocalFile());
}

bool TavolenContainerManagerFactory::mayHaveRunningContainers() const
{
    // Any core::Error from the library counts as no running containers.
    try {
        return m_library->mayHaveRunningContainers(m_storage.runtimeDirectory());
    } catch (const core::Error &) {
        return false;
    }
}

} // namespace tavolen::runtime
