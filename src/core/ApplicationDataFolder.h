#pragma once

#include <QString>

namespace tavolen::core {

// The user's folder for application data: $XDG_DATA_HOME (by default ~/.local/share), or the
// temporary folder when none can be found.
[[nodiscard]] QString applicationSupportFolder();

// The folder of the application's own files: the projects and definitions files and the
// application log, "pellwick" inside applicationSupportFolder().
[[nodiscard]] QString applicationDataFolder();

} // namespace tavolen::core
