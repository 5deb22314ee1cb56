/*
 * Provides the error for cancelled operations and a cancellable sleep: sleepUntil arms a precise
 * timer through core::TimerWake for the time left, and a stop callback ends the wait early, with
 * the token checked before and after.
 */
#include "runtime/Cancellation.h"

#include "core/TimerWake.h"

#include <QTimer>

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
    // Rounding up means the timer never fires before the deadline: 1.2 ms left becomes 2 ms. A
    // deadline already passed skips the wait.
    const auto remaining
        = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() > 0) {
        // QTimer counts on the monotonic clock; a precise timer adds no slack.
        core::TimerWake wake;
        QTimer &timer = wake.timer();
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(remaining);
        const auto stopNow = [&wake] { wake.stop(); };
        const std::stop_callback onStop(cancellation, stopNow);
        const core::TimerWake::Awaiter woken = wake.awaiter();
        co_await woken;
    }
    // A stop that ended the wait early surfaces here as CancellationError.
    throwIfCancelled(cancellation);
}

} // namespace tavolen::runtime
