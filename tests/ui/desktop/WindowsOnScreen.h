#pragma once

#include "support/Polling.h"

#include <chrono>

namespace tavolen::testing {

// Waits until the X server shows every visible top-level window of this application that is not
// minimized (mapped and exposed), then paints each once more, so that a grab of the screen shows
// what they show now. False when one was not shown before the deadline.
[[nodiscard]] bool waitForWindowsOnScreen(std::chrono::milliseconds deadline = generousDeadline);

} // namespace tavolen::testing
