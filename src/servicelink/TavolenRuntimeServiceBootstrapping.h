#pragma once

#include <qcoro/qcorotask.h>

namespace tavolen::servicelink {

// Makes sure the runtime service is registered and that a running service speaks this
// application's protocol version.
class TavolenRuntimeServiceBootstrapping
{
public:
    virtual ~TavolenRuntimeServiceBootstrapping() = default;

    // Returns when a service with the same protocol version answered; fails otherwise.
    virtual QCoro::Task<void> ensureAvailable() = 0;

protected:
    TavolenRuntimeServiceBootstrapping() = default;
    TavolenRuntimeServiceBootstrapping(const TavolenRuntimeServiceBootstrapping &) = default;
    TavolenRuntimeServiceBootstrapping &operator=(const TavolenRuntimeServiceBootstrapping &)
        = default;
};

} // namespace tavolen::servicelink
