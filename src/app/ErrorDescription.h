#pragma once

#include <QString>

#include <exception>

namespace tavolen::app {

// The text a user reads for a failure: the description of the system's own errors, the
// message of any other exception.
[[nodiscard]] QString errorDescription(const std::exception &error);
// The same for a caught failure of any type; one not derived from std::exception is unknown.
[[nodiscard]] QString errorDescription(const std::exception_ptr &failure);

} // namespace tavolen::app
