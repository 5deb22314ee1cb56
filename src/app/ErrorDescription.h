#pragma once

#include <QString>

#include <exception>

namespace tavolen::app {

// The text a user reads for a failure: the description of the system's own errors, the
// message of any other exception.
[[nodiscard]] QString errorDescription(const std::exception &error);

} // namespace tavolen::app
