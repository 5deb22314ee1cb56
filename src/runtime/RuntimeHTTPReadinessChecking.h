#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stop_token>

namespace tavolen::runtime {

// Waits until a web server answers over HTTP, so that the lifecycle knows a container's server
// is up before it puts anything in front of it.
class RuntimeHTTPReadinessChecking
{
public:
    virtual ~RuntimeHTTPReadinessChecking() = default;

    // `host` is an address or name without scheme, port or path. With `responseContains`, the
    // answer's body must also contain that text. Fails with RuntimeHTTPReadinessChecker::Error,
    // or with CancellationError once `cancellation` is asked to stop.
    virtual QCoro::Task<void> waitUntilReady(QString host,
                                             std::optional<QString> responseContains,
                                             std::stop_token cancellation) const = 0;

protected:
    RuntimeHTTPReadinessChecking() = default;
    RuntimeHTTPReadinessChecking(const RuntimeHTTPReadinessChecking &) = default;
    RuntimeHTTPReadinessChecking &operator=(const RuntimeHTTPReadinessChecking &) = default;
};

} // namespace tavolen::runtime
