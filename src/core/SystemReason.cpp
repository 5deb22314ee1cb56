#include "core/SystemReason.h"

#include <array>
#include <cstring>

namespace tavolen::core {

std::string systemReasonText(int error)
{
    // The GNU strerror_r: it returns the text, which need not be in the buffer.
    std::array<char, 256> buffer{};
    return ::strerror_r(error, buffer.data(), buffer.size());
}

} // namespace tavolen::core
