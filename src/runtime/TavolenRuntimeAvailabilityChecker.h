#pragma once

#include "runtime/RuntimeHostSystem.h"
#include "runtime/TavolenRuntimeAvailabilityChecking.h"
#include "runtime/TavolenRuntimeResourceChecking.h"

#include <memory>

namespace tavolen::runtime {

// Reports the runtime as unsupported on a machine it cannot run on, as ready (with the pinned
// release's version) when the resources are ready, and as not installed otherwise. An immutable
// value.
class TavolenRuntimeAvailabilityChecker final : public TavolenRuntimeAvailabilityChecking
{
public:
    // Every composition root passes RuntimeHostSystem::current() and a
    // TavolenRuntimeResourceChecker over the default runtime directory.
    TavolenRuntimeAvailabilityChecker(
        RuntimeHostSystem hostSystem,
        std::shared_ptr<const TavolenRuntimeResourceChecking> resourceChecker);

    [[nodiscard]] const RuntimeHostSystem &hostSystem() const { return m_hostSystem; }

    [[nodiscard]] core::DevelopmentRuntimeStatus status() const override;

    // The status text on a machine the runtime cannot run on.
    [[nodiscard]] static QString unsupportedMessage();

private:
    RuntimeHostSystem m_hostSystem;
    std::shared_ptr<const TavolenRuntimeResourceChecking> m_resourceChecker;
};

} // namespace tavolen::runtime
