#pragma once

#include "core/Error.h"
#include "core/FolderDescriptor.h"
#include "core/TavolenRuntimePaths.h"
#include "runtime/ContainerLibrary.h"
#include "runtime/RuntimeDirectory.h"
#include "runtime/TavolenRuntimeStoragePreparing.h"

#include <memory>
#include <optional>
#include <sys/types.h>

namespace tavolen::runtime {

// The image stores of the runtime directory. The image store keeps its index in "images" and
// reads and writes blobs through the content store it opened in "content".
struct TavolenOCIStores
{
    std::shared_ptr<ImageStoring> imageStore;
};

// Prepares the runtime directory's managed folders and opens its image stores. A value whose
// copies share one RuntimeDirectory (the directory opened once); two preparations at once are
// harmless.
class TavolenRuntimeStorage final : public TavolenRuntimeStoragePreparing
{
public:
    // `servedUser` is the user the runtime directory must belong to; none: this process's user.
    TavolenRuntimeStorage(core::TavolenRuntimePaths paths,
                          std::shared_ptr<ContainerLibrary> library,
                          std::optional<uid_t> servedUser = std::nullopt);

    [[nodiscard]] const core::TavolenRuntimePaths &paths() const { return m_paths; }
    [[nodiscard]] const std::shared_ptr<RuntimeDirectory> &directory() const { return m_directory; }

    // Creates each managed folder in order, with any missing parents; existing folders are fine.
    // Folders it creates belong to the served user, and the runtime directory must be theirs;
    // everything below it is made through its descriptor, never through a link. The first
    // failure ends it with core::FileError, keeping the folders made before.
    core::TavolenRuntimePaths prepare() const override;
    // prepare(), returning the runtime directory held open.
    [[nodiscard]] core::FolderDescriptor runtimeDirectory() const;

    // prepare(), then the library's stores at the runtime directory; failures are passed on.
    [[nodiscard]] TavolenOCIStores makeOCIStores() const;

    // The registry host that the manifest names, read anew at each call, or the default host
    // when it names none or the manifest is missing or cannot be read: the host every image
    // reference of the runtime carries. Throws core::InvalidRegistryHostError for a manifest
    // whose "registryHost" is not host[:port].
    [[nodiscard]] QString registryHost() const;

private:
    core::TavolenRuntimePaths m_paths;
    std::shared_ptr<ContainerLibrary> m_library;
    std::shared_ptr<RuntimeDirectory> m_directory;
};

} // namespace tavolen::runtime
