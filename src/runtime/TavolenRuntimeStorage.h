#pragma once

#include "core/TavolenRuntimePaths.h"
#include "runtime/ContainerLibrary.h"
#include "runtime/TavolenRuntimeStoragePreparing.h"

#include <memory>

namespace tavolen::runtime {

// The image stores of the runtime directory. The image store keeps its index in "images" and
// reads and writes blobs through the content store it opened in "content".
struct TavolenOCIStores
{
    std::shared_ptr<ImageStoring> imageStore;
};

// Prepares the runtime directory's managed folders and opens its image stores. An immutable
// value; two preparations at once are harmless.
class TavolenRuntimeStorage final : public TavolenRuntimeStoragePreparing
{
public:
    TavolenRuntimeStorage(core::TavolenRuntimePaths paths,
                          std::shared_ptr<ContainerLibrary> library);

    [[nodiscard]] const core::TavolenRuntimePaths &paths() const { return m_paths; }

    // Creates each managed folder in order, with any missing parents; existing folders are fine.
    // Folders it creates belong to the owner of the folder they are created in, so the runtime
    // directory stays its user's when the service runs as root. The first failure ends it with
    // core::FileError, keeping the folders made before.
    core::TavolenRuntimePaths prepare() const override;

    // prepare(), then the library's stores at the runtime directory; failures are passed on.
    [[nodiscard]] TavolenOCIStores makeOCIStores() const;

    // The registry host that the manifest names, or the default host when it names none or
    // cannot be read: the host every image reference of the runtime carries.
    [[nodiscard]] QString registryHost() const;

private:
    core::TavolenRuntimePaths m_paths;
    std::shared_ptr<ContainerLibrary> m_library;
};

} // namespace tavolen::runtime
