#pragma once

#include <string_view>

namespace tavolen::app {

// The local-domain rule without Qt, so that the hosts helper, which runs as root, can check a
// domain again with nothing but the standard library: true when `domain` is already in normal
// form, that is at most 253 characters in at least two dot-separated labels of 1 to 63 lower-case
// ASCII letters, digits or "-", none starting or ending with "-".
[[nodiscard]] bool isNormalLocalDomain(std::string_view domain) noexcept;

} // namespace tavolen::app
