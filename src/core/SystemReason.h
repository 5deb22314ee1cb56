#pragma once

#include <string>

namespace tavolen::core {

// The system's text for an errno value, without Qt; systemReason() gives the same text as a
// QString. Safe to call from any thread.
[[nodiscard]] std::string systemReasonText(int error);

} // namespace tavolen::core
