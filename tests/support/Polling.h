#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tavolen::testing {

// How long a test waits for something it needs (a socket that listens, a file that appears): far
// longer than it takes on a loaded machine with two busy cores, as the wait ends as soon as the
// condition holds. Tests wait for conditions, never for a fixed time.
constexpr std::chrono::milliseconds generousDeadline = std::chrono::minutes(2);

// Checks `condition` every `interval`, without running an event loop, until it holds or the
// deadline passes; whether it held.
inline bool pollUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds deadline = generousDeadline,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(20))
{
    const QDeadlineTimer timer(deadline);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (timer.hasExpired()) {
            return false;
        }
        QThread::msleep(static_cast<unsigned long>(interval.count()));
    }
}

// The same with the event loop running between the checks, for conditions that signals and
// coroutines on this thread bring about.
inline bool runEventsUntil(const std::function<bool()> &condition,
                           std::chrono::milliseconds deadline = generousDeadline,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(5))
{
    const QDeadlineTimer timer(deadline);
    while (!condition()) {
        if (timer.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(interval, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace tavolen::testing
