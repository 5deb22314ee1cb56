/*
 * Shares one RuntimeDirectory among copies. prepare(), runtimeDirectory() and makeOCIStores() all
 * go through its open(), which creates the managed folders. registryHost() reads the manifest
 * independently on each call.
 */
#include "runtime/TavolenRuntimeStorage.h"

#include "core/Files.h"
#include "core/TavolenRuntimeResourceManifest.h"

#include <QDir>

namespace tavolen::runtime {

// m_paths is declared before m_directory, so the directory is built from the already-moved member,
// not the moved-from parameter.
TavolenRuntimeStorage::TavolenRuntimeStorage(core::TavolenRuntimePaths paths,
                                             std::shared_ptr<ContainerLibrary> library,
                                             std::optional<uid_t> servedUser)
    : m_paths(std::move(paths))
    , m_library(std::move(library))
    , m_directory(std::make_shared<RuntimeDirectory>(m_paths, servedUser))
{}

// Opening the directory is what creates the folders; the descriptor itself is dropped.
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
    // The library opens its image store at the held-open directory descriptor; its errors are not
    // caught here.
    return TavolenOCIStores{m_library->openImageStore(m_directory->open())};
}

QString TavolenRuntimeStorage::registryHost() const
{
    // A default-constructed manifest stands in when the file is absent or unreadable, so the
    // default host is returned.
    core::TavolenRuntimeResourceManifest manifest;
    try {
        if (const std::optional<QByteArray> bytes = RuntimeDirectory::readManifest(m_paths)) {
            manifest = core::TavolenRuntimeResourceManifest::fromDocument(*bytes);
        }
    } catch (const core::Error &) {
        // Unreadable: the default host.
    }
    // Called outside the try, so an invalid "registryHost" in a readable manifest escapes as an
    // error instead of falling back.
    return manifest.registryHostOrDefault();
}

} // namespace tavolen::runtime
