#pragma once

#include "core/Project.h"

namespace tavolen::runtime {

// Decides whether this computer and the runtime resources on it can run containers.
class TavolenRuntimeAvailabilityChecking
{
public:
    virtual ~TavolenRuntimeAvailabilityChecking() = default;

    // Never fails: an unsupported computer and missing resources are results.
    [[nodiscard]] virtual core::DevelopmentRuntimeStatus status() const = 0;

protected:
    TavolenRuntimeAvailabilityChecking() = default;
    TavolenRuntimeAvailabilityChecking(const TavolenRuntimeAvailabilityChecking &) = default;
    TavolenRuntimeAvailabilityChecking &operator=(const TavolenRuntimeAvailabilityChecking &)
        = default;
};

} // namespace tavolen::runtime
