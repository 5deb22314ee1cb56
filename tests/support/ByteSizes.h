#pragma once

#include <QtGlobal>

namespace tavolen::testing {

// The unit of the sizes of files and file systems in tests.
inline constexpr qint64 mebibyte = qint64{1} << 20;

} // namespace tavolen::testing
