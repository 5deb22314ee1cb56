#include "runtime/TavolenRuntimeStorage.h"

#include "core/Files.h"
#include "core/TavolenRuntimeResourceManifest.h"

#include <QDir>

namespace tavolen::runtime {

TavolenRuntimeStorage::TavolenRuntimeStorage(core::TavolenRuntimePaths paths,
                                             std::shared_ptr<ContainerLibrary> library)
    : m_paths(std::move(paths))
    , m_library(std::move(library))
{}

core::TavolenRuntimePaths TavolenRuntimeStorage::prepare() const
{
    for (const QString &folder : m_paths.managedDirectories()) {
        // Each folder made belongs to the owner of the closest folder that already exists.
        core::makeOwnedFolders(folder);
    }
    return m_paths;
}

TavolenOCIStores TavolenRuntimeStorage::makeOCIStores() const
{
    prepare();
    return TavolenOCIStores{m_library->openImageStore(m_paths.root)};
}

QString TavolenRuntimeStorage::registryHost() const
{
    try {
        return core::TavolenRuntimeResourceManifest::fromDocument(
                   core::readFile(m_paths.manifestFile()))
            .registryHostOrDefault();
    } catch (const core::Error &) {
        return core::TavolenRuntimeResourceManifest::defaultRegistryHost.toString();
    }
}

} // namespace tavolen::runtime
