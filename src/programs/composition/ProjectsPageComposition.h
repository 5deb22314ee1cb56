#pragma once

#include "app/ProjectsViewModel.h"
#include "core/TavolenRuntimePaths.h"
#include "ui/CreateEnvironmentView.h"
#include "ui/ProjectsView.h"

#include <memory>
#include <optional>
#include <sys/types.h>

namespace tavolen::composition {

// The product's choices around the application's view model: the logs read by an engine-backed
// runtime of the application's own over the runtime folder of `runtimeOwner` (none: this
// process's user), the network name from this computer's host name, the certificate exported to
// a folder of the user's own and shown by the file manager.
[[nodiscard]] ui::ProjectsPageServices
makeProjectsPageServices(std::shared_ptr<app::ProjectsViewModel> viewModel,
                         const core::TavolenRuntimePaths &runtimePaths,
                         ui::CreateEnvironmentView::CatalogLoader loadVersionCatalog,
                         std::optional<uid_t> runtimeOwner = std::nullopt);

} // namespace tavolen::composition
