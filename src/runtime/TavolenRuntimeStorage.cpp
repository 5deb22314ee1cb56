#include "runtime/TavolenRuntimeStorage.h"

#include "core/Files.h"
#include "core/TavolenRuntimeResourceManifest.h"
#include "runtime/LinuxContainerLibrary.h"

#include <QDir>

namespace tavolen::runtime {

InvalidRegistryHostError::InvalidRegistryHostError(const QString &host)
    : core::Error(
        QStringLiteral("The registry host \"%1\" of the Tavolen Runtime manifest is not a "
                       "host name or address with an optional port.")
            .arg(host))
{}

TavolenRuntimeStorage::TavolenRuntimeStorage(core::TavolenRuntimePaths paths,
                                             std::shared_ptr<ContainerLibrary> library,
                                             std::optional<uid_t> servedUser)
    : m_paths(std::move(paths))
    , m_library(std::move(library))
    , m_directory(std::make_shared<RuntimeDirectory>(m_paths, servedUser))
{}

core::TavolenRuntimePaths TavolenRuntimeStorage::prepare() const
{
    (void)m_directory->open();
    return m_paths;
}

core::FolderDescriptor TavolenRuntimeStorage::runtimeDirectory() const
{
    return m_directory->open();
}

TavolenOCIStores TavolenRuntimeStorage::makeOCIStores() const
{
    return TavolenOCIStores{m_library->openImageStore(m_directory->open())};
}

QString TavolenRuntimeStorage::registryHost() const
{
    std::optional<QString> host;
    try {
        if (const std::optional<QByteArray> bytes = RuntimeDirectory::readManifest(m_paths)) {
            host = core::TavolenRuntimeResourceManifest::fromDocument(*bytes).registryHost;
        }
    } catch (const core::Error &) {
        // Unreadable: the default host.
    }
    if (!host) {
        return core::TavolenRuntimeResourceManifest::defaultRegistryHost.toString();
    }
    if (!LinuxContainerLibrary::isValidRegistryHost(*host)) {
        throw InvalidRegistryHostError(*host);
    }
    return host->toLower();
}

} // namespace tavolen::runtime
