#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <coroutine>
#include <utility>

namespace tavolen::core {

// What a coroutine awaits once: a single-shot timer of its own thread, which ends the wait when
// it fires (through the event loop), and a stop that ends it at once when asked for on that
// thread, inside the request itself, so that the wait ends even when the event loop has ended for
// good. A stop asked for on another thread fires the timer early on its own thread; a call still
// queued when the timer goes is dropped with it.
class TimerWake
{
public:
    // Suspends until the wake. GCC 12 may await a copy of the awaiter, so it only points at it.
    class Awaiter
    {
    public:
        explicit Awaiter(TimerWake *wake)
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
        TimerWake *m_wake;
    };

    TimerWake()
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { wake(); });
    }
    TimerWake(const TimerWake &) = delete;
    TimerWake &operator=(const TimerWake &) = delete;

    // The timer, to start and to restart from signals.
    [[nodiscard]] QTimer &timer() noexcept { return m_timer; }
    [[nodiscard]] Awaiter awaiter() noexcept { return Awaiter(this); }

    // For a stop callback: at once on the timer's thread, through the event loop elsewhere.
    void stop()
    {
        if (QThread::currentThread() == m_timer.thread()) {
            wake();
        } else {
            QMetaObject::invokeMethod(&m_timer, "start", Qt::QueuedConnection, Q_ARG(int, 0));
        }
    }

private:
    // The waiting coroutine may end, and this wake with it, before the call returns.
    void wake()
    {
        m_woken = true;
        if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, nullptr)) {
            waiting.resume();
        }
    }

    QTimer m_timer;
    bool m_woken = false;
    std::coroutine_handle<> m_waiting;
};

} // namespace tavolen::core
