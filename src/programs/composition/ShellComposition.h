#pragma once

#include "app/AppSettings.h"
#include "composition/ApplicationComposition.h"
#include "ui/ShellServices.h"

namespace tavolen::composition {

// The shell's services over the application's composition, as the program wires them: each
// environments and storage page gets new view models over the composition's files and a
// forwarding runtime of its own; every projects page shows the composition's one view model. The
// settings' start-up section is the caller's to add.
[[nodiscard]] ui::ShellServices makeShellServices(const ApplicationComposition &composition,
                                                  app::AppSettings &settings);

} // namespace tavolen::composition
