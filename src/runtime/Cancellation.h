#pragma once

#include "core/Error.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <stop_token>

namespace tavolen::runtime {

// The failure of an operation whose caller asked it to stop (through its std::stop_token).
class CancellationError : public core::Error
{
public:
    CancellationError();
};

// Throws CancellationError when `cancellation` has been asked to stop.
void throwIfCancelled(const std::stop_token &cancellation);

// Suspends until `deadline` on the monotonic clock, or until `cancellation` is asked to stop,
// whichever comes first; in the second case it throws CancellationError. A stop requested on the
// calling thread resumes the sleeper at once, inside the request, with no event loop needed; one
// requested from another thread is noticed on the calling thread's event loop.
QCoro::Task<void> sleepUntil(std::chrono::steady_clock::time_point deadline,
                             std::stop_token cancellation);

} // namespace tavolen::runtime
