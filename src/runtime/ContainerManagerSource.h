#pragma once

#include "core/TavolenRuntimePaths.h"
#include "runtime/ContainerLibrary.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace tavolen::runtime {

// Where the engine gets the image store and its container manager: the runtime storage and the
// container manager factory of the runtime directory in the product, a fake in unit tests.
class ContainerManagerSource
{
public:
    virtual ~ContainerManagerSource() = default;

    [[nodiscard]] virtual core::TavolenRuntimePaths paths() const = 0;
    // The runtime directory, prepared and opened (once; again only after it was removed) for
    // the user the runtime serves. Throws core::FileError.
    virtual core::FolderDescriptor runtimeDirectory() = 0;
    // Whether containers of an earlier process of the service may still run.
    virtual bool mayHaveRunningContainers() = 0;
    // Prepares the runtime directory and opens its image store. Throws the file system's or the
    // container library's error.
    virtual std::shared_ptr<ImageStoring> makeImageStore() = 0;
    // Checks the runtime resources and makes a new container manager. Throws when the runtime
    // is not ready or the library fails.
    virtual QCoro::Task<std::shared_ptr<ContainerManaging>> makeContainerManager() = 0;
};

} // namespace tavolen::runtime
