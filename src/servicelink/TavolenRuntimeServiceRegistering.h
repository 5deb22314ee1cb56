#pragma once

#include <qcoro/qcorotask.h>

namespace tavolen::servicelink {

// Makes sure the runtime service is known to the system's service manager before the
// application talks to it.
class TavolenRuntimeServiceRegistering
{
public:
    virtual ~TavolenRuntimeServiceRegistering() = default;

    // Registers the service when it is not yet registered; fails with the reason it cannot be.
    [[nodiscard]] virtual QCoro::Task<void> registerIfNeeded() = 0;

protected:
    TavolenRuntimeServiceRegistering() = default;
    TavolenRuntimeServiceRegistering(const TavolenRuntimeServiceRegistering &) = default;
    TavolenRuntimeServiceRegistering &operator=(const TavolenRuntimeServiceRegistering &) = default;
};

} // namespace tavolen::servicelink
