#pragma once

#include "core/Error.h"
#include "core/TavolenRuntimeResourceStatus.h"
#include "runtime/ContainerLibrary.h"
#include "runtime/RuntimeHostSystem.h"
#include "runtime/TavolenRuntimeResourceChecking.h"
#include "runtime/TavolenRuntimeStorage.h"

#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tavolen::runtime {

// Where the runtime's containers boot from: the OCI runtime program the manifest names and the
// init file system.
struct TavolenRuntimeConfiguration
{
    QUrl kernelURL;         // "kernels/<kernelFileName>" in the runtime directory
    QUrl initFileSystemURL; // "initfs/initfs.ext4" in the runtime directory

    friend bool operator==(const TavolenRuntimeConfiguration &, const TavolenRuntimeConfiguration &)
        = default;
};

// Why no container manager could be made. Equal when case and resource status are.
class TavolenContainerManagerFactoryError : public core::Error
{
public:
    enum class Case { RuntimeNotReady, UnreadableManifest };

    // "Tavolen Runtime is not ready. Install or repair it in Settings.", whatever the status.
    [[nodiscard]] static TavolenContainerManagerFactoryError
    runtimeNotReady(core::TavolenRuntimeResourceStatus status);
    // "The Tavolen Runtime manifest could not be read."
    [[nodiscard]] static TavolenContainerManagerFactoryError unreadableManifest();

    [[nodiscard]] Case errorCase() const noexcept { return m_case; }
    // The status found; meaningful for RuntimeNotReady only.
    [[nodiscard]] const core::TavolenRuntimeResourceStatus &status() const noexcept
    {
        return m_status;
    }

    friend bool operator==(const TavolenContainerManagerFactoryError &left,
                           const TavolenContainerManagerFactoryError &right)
    {
        return left.m_case == right.m_case && left.m_status == right.m_status;
    }

private:
    TavolenContainerManagerFactoryError(Case errorCase,
                                        core::TavolenRuntimeResourceStatus status,
                                        QString description);

    Case m_case;
    core::TavolenRuntimeResourceStatus m_status;
};

// Resolves the runtime resources into a TavolenRuntimeConfiguration and makes the container
// library's manager from them. The engine makes one manager, on its first container start. An
// immutable value; every call reads the disk again.
class TavolenContainerManagerFactory
{
public:
    TavolenContainerManagerFactory(
        TavolenRuntimeStorage storage,
        std::shared_ptr<const TavolenRuntimeResourceChecking> resourceChecker,
        std::shared_ptr<ContainerLibrary> library,
        RuntimeHostSystem hostSystem);

    [[nodiscard]] const TavolenRuntimeStorage &storage() const { return m_storage; }

    // Throws TavolenContainerManagerFactoryError or the error of the storage's prepare().
    [[nodiscard]] TavolenRuntimeConfiguration configuration() const;

    // On a machine the runtime cannot run on, fails with runtimeNotReady(incompatibleManifest);
    // otherwise configuration(), then the library's manager over the runtime directory's stores,
    // that runtime program and the init file system mounted read-only. Failures are passed on.
    QCoro::Task<std::shared_ptr<ContainerManaging>> makeContainerManager() const;
    // Whether containers of an earlier service process may still run in the runtime directory.
    [[nodiscard]] bool mayHaveRunningContainers() const;

private:
    TavolenRuntimeStorage m_storage;
    std::shared_ptr<const TavolenRuntimeResourceChecking> m_resourceChecker;
    std::shared_ptr<ContainerLibrary> m_library;
    RuntimeHostSystem m_hostSystem;
};

} // namespace tavolen::runtime
