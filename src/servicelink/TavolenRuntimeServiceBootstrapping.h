#pragma once

#include <qcoro/qcorotask.h>

#include <stop_token>

namespace tavolen::servicelink {

// Makes sure the runtime service is registered and that a running service speaks this
// application's protocol version.
class TavolenRuntimeServiceBootstrapping
{
public:
    virtual ~TavolenRuntimeServiceBootstrapping() = default;

    // Returns when a service with the same protocol version answered; fails otherwise, or with
    // runtime::CancellationError when `cancellation` is asked to stop during a pause.
    virtual QCoro::Task<void> ensureAvailable(std::stop_token cancellation) = 0;

protected:
    TavolenRuntimeServiceBootstrapping() = default;
    TavolenRuntimeServiceBootstrapping(const TavolenRuntimeServiceBootstrapping &) = default;
    TavolenRuntimeServiceBootstrapping &operator=(const TavolenRuntimeServiceBootstrapping &)
        = default;
};

} // namespace tavolen::servicelink
