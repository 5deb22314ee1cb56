#include "runtime/Cancellation.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <coroutine>
#include <utility>

namespace tavolen::runtime {

namespace {

// What a sleep waits on: woken once, by its timer through the event loop or by a stop at once.
class SleepWake
{
public:
    // Suspends until woken. GCC 12 may await a copy of the awaiter, so it only points at the wake.
    class Awaiter
    {
    public:
        explicit Awaiter(SleepWake *wake)
            : m_wake(wake)
        {}
        // NOLINTBEGIN(readability-identifier-naming): the names co_await calls
        [[nodiscard]] bool await_ready() const noexcept { return m_wake->m_woken; }
        void await_suspend(std::coroutine_handle<> waiting) const noexcept
        {
            m_wake->m_waiting = waiting;
        }
        void await_resume() const noexcept {}
        // NOLINTEND(readability-identifier-naming)

    private:
        SleepWake *m_wake;
    };

    // The sleeping coroutine may end, and this wake with it, before the call returns.
    void wake()
    {
        m_woken = true;
        if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, nullptr)) {
            waiting.resume();
        }
    }

private:
    bool m_woken = false;
    std::coroutine_handle<> m_waiting;
};

} // namespace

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
        SleepWake wake;
        // QTimer counts on the monotonic clock; a precise timer adds no slack.
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &timer, [&wake] { wake.wake(); });
        timer.start(remaining);
        // A stop on this thread wakes the sleep at once, so that it ends even when the event loop
        // has ended for good. One from another thread fires the timer early on this one; a call
        // still queued when the timer is destroyed is dropped with it.
        const auto stopNow = [&wake, &timer] {
            if (QThread::currentThread() == timer.thread()) {
                wake.wake();
            } else {
                QMetaObject::invokeMethod(&timer, "start", Qt::QueuedConnection, Q_ARG(int, 0));
            }
        };
        const std::stop_callback onStop(cancellation, stopNow);
        const SleepWake::Awaiter woken(&wake);
        co_await woken;
    }
    throwIfCancelled(cancellation);
}

} // namespace tavolen::runtime
