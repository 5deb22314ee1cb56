#include "runtime/Cancellation.h"

#include <QMetaObject>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <optional>

namespace tavolen::runtime {

CancellationError::CancellationError()
    : core::Error(QStringLiteral("The operation was cancelled."))
{}

void throwIfCancelled(const std::stop_token &cancellation)
{
    if (cancellation.stop_requested()) {
        throw CancellationError();
    }
}

QCoro::Task<void> sleepUntil(std::chrono::steady_clock::time_point deadline,
                             std::stop_token cancellation)
{
    throwIfCancelled(cancellation);
    const auto remaining
        = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() > 0) {
        // QTimer counts on the monotonic clock; a precise timer adds no slack.
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(remaining);
        // The stop request may come from any thread: it fires the timer early on this one. A call
        // still queued when the timer is destroyed is dropped with it.
        auto fireNow = [&timer] {
            QMetaObject::invokeMethod(&timer, "start", Qt::QueuedConnection, Q_ARG(int, 0));
        };
        const std::stop_callback onStop(cancellation, fireNow);
        co_await timer;
    }
    throwIfCancelled(cancellation);
}

} // namespace tavolen::runtime
