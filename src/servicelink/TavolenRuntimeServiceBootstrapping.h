#pragma once

#include "runtime/DevelopmentRuntime.h"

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
    // runtime::CancellationError when `cancellation` is asked to stop during a pause. Only a
    // UserAction inquiry asks the user again for an authentication they declined.
    virtual QCoro::Task<void> ensureAvailable(runtime::StatusInquiry inquiry,
                                              std::stop_token cancellation)
        = 0;

protected:
    TavolenRuntimeServiceBootstrapping() = default;
    TavolenRuntimeServiceBootstrapping(const TavolenRuntimeServiceBootstrapping &) = default;
    TavolenRuntimeServiceBootstrapping &operator=(const TavolenRuntimeServiceBootstrapping &)
        = default;
};

} // namespace tavolen::servicelink
