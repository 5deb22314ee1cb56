/*
 * Lets synchronous test code run a QCoro task to completion. A driver coroutine awaits the task,
 * records its value or exception in shared state and quits a local event loop, which runSync spins
 * until then or until the deadline.
 */
#pragma once

#include "support/Polling.h"

#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tavolen::testing {

namespace detail {

template<typename T>
struct SyncState
{
    // A placeholder bool for void tasks, so the state has one shape for every T.
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template<typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<SyncState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->result.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    // done is set before the loop is quit, so runSync can tell a finished task from an expired
    // deadline once exec returns.
    state->done = true;
    if (state->loop) {
        state->loop->quit();
    }
}

} // namespace detail

// Runs the event loop until the task finishes; rethrows what it threw and throws
// std::runtime_error when the deadline passes first (QCoro::waitFor hangs on a throwing task).
template<typename T>
T runSync(QCoro::Task<T> task, std::chrono::milliseconds deadline = generousDeadline)
{
    auto state = std::make_shared<detail::SyncState<T>>();
    auto driver = detail::drive(std::move(task), state);
    // QCoro tasks start running at once, so a task that completes without suspending has already
    // set done and no loop is entered.
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
        loop.exec();
        // Cleared so that a task finishing after the deadline does not quit a loop that no longer
        // exists; the state is shared so the driver can still write to it.
        state->loop = nullptr;
    }
    if (!state->done) {
        throw std::runtime_error("runSync: the task did not finish before its deadline");
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->result);
    }
}

} // namespace tavolen::testing
