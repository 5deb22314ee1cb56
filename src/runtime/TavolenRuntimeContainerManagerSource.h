#pragma once

#include "runtime/ContainerManagerSource.h"
#include "runtime/TavolenContainerManagerFactory.h"

namespace tavolen::runtime {

// The engine's source in the product: the runtime storage opens the image store, the container
// manager factory checks the resources and makes the manager.
class TavolenRuntimeContainerManagerSource final : public ContainerManagerSource
{
public:
    explicit TavolenRuntimeContainerManagerSource(TavolenContainerManagerFactory factory);

    [[nodiscard]] core::TavolenRuntimePaths paths() const override;
    core::FolderDescriptor runtimeDirectory() override;
    bool mayHaveRunningContainers() override;
    std::shared_ptr<ImageStoring> makeImageStore() override;
    QCoro::Task<std::shared_ptr<ContainerManaging>> makeContainerManager() override;

private:
    TavolenContainerManagerFactory m_factory;
};

} // namespace tavolen::runtime
