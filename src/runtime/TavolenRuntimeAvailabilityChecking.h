#pragma once

#include "core/Project.h"

namespace tavolen::runtime {

// Whether this computer and its runtime resources can run containers; asked every few seconds
// while the projects page is shown.
class TavolenRuntimeAvailabilityChecking
{
public:
    virtual ~TavolenRuntimeAvailabilityChecking() = default;

    // Never fails.
    [[nodiscard]] virtual core::DevelopmentRuntimeStatus status() const = 0;

protected:
    TavolenRuntimeAvailabilityChecking() = default;
    TavolenRuntimeAvailabilityChecking(const TavolenRuntimeAvailabilityChecking &) = default;
    TavolenRuntimeAvailabilityChecking &operator=(const TavolenRuntimeAvailabilityChecking &)
        = default;
};

} // namespace tavolen::runtime
