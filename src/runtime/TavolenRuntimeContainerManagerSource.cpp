/*
 * Forwards each ContainerManagerSource request to the held factory. Paths, the runtime directory
 * and the image store come from the factory's storage. The running-container hint and the
 * container manager come from the factory itself.
 */
#include "runtime/TavolenRuntimeContainerManagerSource.h"

#include <utility>

namespace tavolen::runtime {

TavolenRuntimeContainerManagerSource::TavolenRuntimeContainerManagerSource(
    TavolenContainerManagerFactory factory)
    : m_factory(std::move(factory))
{}

core::TavolenRuntimePaths TavolenRuntimeContainerManagerSource::paths() const
{
    return m_factory.storage().paths();
}

core::FolderDescriptor TavolenRuntimeContainerManagerSource::runtimeDirectory()
{
    // Through the storage, this prepares the managed folders before returning the open directory.
    return m_factory.storage().runtimeDirectory();
}

bool TavolenRuntimeContainerManagerSource::mayHaveRunningContainers()
{
    return m_factory.mayHaveRunningContainers();
}

std::shared_ptr<ImageStoring> TavolenRuntimeContainerManagerSource::makeImageStore()
{
    // makeOCIStores() prepares the folders too; only the image store is taken from the result.
    return m_factory.storage().makeOCIStores().imageStore;
}

QCoro::Task<std::shared_ptr<ContainerManaging>>
TavolenRuntimeContainerManagerSource::makeContainerManager()
{
    // Failures of the factory's task propagate to the awaiting caller unchanged.
    co_return co_await m_factory.makeContainerManager();
}

} // namespace tavolen::runtime
