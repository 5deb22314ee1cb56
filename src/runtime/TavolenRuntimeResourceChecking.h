#pragma once

#include "core/TavolenRuntimeResourceStatus.h"

namespace tavolen::runtime {

// The detailed state of the runtime resources on disk.
class TavolenRuntimeResourceChecking
{
public:
    virtual ~TavolenRuntimeResourceChecking() = default;

    // Never fails; reads the disk on every call.
    [[nodiscard]] virtual core::TavolenRuntimeResourceStatus status() const = 0;

protected:
    TavolenRuntimeResourceChecking() = default;
    TavolenRuntimeResourceChecking(const TavolenRuntimeResourceChecking &) = default;
    TavolenRuntimeResourceChecking &operator=(const TavolenRuntimeResourceChecking &) = default;
};

} // namespace tavolen::runtime
