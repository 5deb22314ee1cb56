/*
 * Turns a blocking callable into an awaitable task. The work runs on Qt's global thread pool, and
 * any exception it throws is caught there and returned as a std::exception_ptr, alongside the
 * result when there is one. After the await, the coroutine rethrows that exception on its own
 * side.
 */
#pragma once

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavolen::containers::detail {

// Runs blocking work on Qt's thread pool and awaits it. What the work throws reaches the awaiting
// coroutine unchanged (QtConcurrent would wrap it in QUnhandledException).
template<typename Work>
QCoro::Task<std::invoke_result_t<Work>> runBlocking(Work work)
{
    using Result = std::invoke_result_t<Work>;
    // A void work has no result to carry, so the future holds only the captured exception, or
    // null.
    if constexpr (std::is_void_v<Result>) {
        auto guarded = [work = std::move(work)]() mutable -> std::exception_ptr {
            try {
                work();
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        };
        QFuture<std::exception_ptr> future = QtConcurrent::run(std::move(guarded));
        const std::exception_ptr failure = co_await future;
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        using Outcome = std::pair<std::optional<Result>, std::exception_ptr>;
        auto guarded = [work = std::move(work)]() mutable -> Outcome {
            try {
                // The result sits in an optional, so a failed run needs no default-constructed
                // value.
                return {work(), nullptr};
            } catch (...) {
                return {std::nullopt, std::current_exception()};
            }
        };
        QFuture<Outcome> future = QtConcurrent::run(std::move(guarded));
        Outcome outcome = co_await future;
        if (outcome.second) {
            std::rethrow_exception(outcome.second);
        }
        // Present here because no exception was captured; moved out rather than copied.
        co_return std::move(*outcome.first);
    }
}

} // namespace tavolen::containers::detail
