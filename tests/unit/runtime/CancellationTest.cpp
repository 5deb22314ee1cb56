#include "runtime/Cancellation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace tavolen::runtime {

namespace {

using namespace std::chrono_literals;

// Sleeps an hour under `stop` and records whether the sleep ended by cancellation.
QCoro::Task<void> sleepAnHour(std::stop_token stop, std::shared_ptr<std::optional<bool>> cancelled)
{
    try {
        co_await sleepUntil(std::chrono::steady_clock::now() + 1h, std::move(stop));
        *cancelled = false;
    } catch (const CancellationError &) {
        *cancelled = true;
    }
}

// As the application ends, its event loop has ended for good: a sleep stopped on its own thread
// must end inside the request, or its coroutine frames stay suspended for ever.
TEST(SleepUntil, AStopOnItsOwnThreadEndsTheSleepAtOnceWithoutAnEventLoop)
{
    std::stop_source stop;
    const auto cancelled = std::make_shared<std::optional<bool>>();
    const QCoro::Task<void> sleeper = sleepAnHour(stop.get_token(), cancelled);
    ASSERT_FALSE(sleeper.isReady());

    stop.request_stop();
    EXPECT_TRUE(sleeper.isReady()) << "the sleep waits for an event loop";
    EXPECT_EQ(*cancelled, std::optional<bool>(true));
}

} // namespace

} // namespace tavolen::runtime
