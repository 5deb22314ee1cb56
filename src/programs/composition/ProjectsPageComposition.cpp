/*
 * Fills the projects page's service bundle from the shared view model, the runtime paths and the
 * catalog loader, adding factories that build their collaborators on demand.
 */
#include "composition/ProjectsPageComposition.h"

#include "app/ProjectCertificateExport.h"
#include "app/ProjectSiteURLResolver.h"
#include "composition/TavolenDefaultDevelopmentRuntime.h"
#include "runtime/TavolenLANAddressResolver.h"
#include "ui/FileManagerReveal.h"

namespace tavolen::composition {

ui::ProjectsPageServices
makeProjectsPageServices(std::shared_ptr<app::ProjectsViewModel> viewModel,
                         const core::TavolenRuntimePaths &runtimePaths,
                         ui::CreateEnvironmentView::CatalogLoader loadVersionCatalog,
                         std::optional<uid_t> runtimeOwner)
{
    ui::ProjectsPageServices services;
    services.viewModel = std::move(viewModel);
    services.runtimePaths = runtimePaths;
    services.siteURLResolver = std::make_shared<app::ProjectSiteURLResolver>();
    // Each call builds a new engine-backed runtime; the paths and owner are captured by value, so
    // the factory does not depend on the caller's arguments staying alive.
    services.makeLogsRuntime
        = [runtimePaths, runtimeOwner]() -> std::shared_ptr<runtime::DevelopmentRuntime> {
        return std::make_shared<runtime::TavolenDevelopmentRuntime>(
            defaultDevelopmentRuntimeCollaborators(runtimePaths, runtimeOwner));
    };
    // The host name is looked up at each call rather than once here.
    services.lanAccess.hostName = [] { return runtime::TavolenLANAddressResolver().hostName(); };
    services.lanAccess.exportFolder = app::ProjectCertificateExport::defaultExportFolder();
    services.lanAccess.revealFile = [](const QString &path) { ui::revealInFileManager(path); };
    services.loadVersionCatalog = std::move(loadVersionCatalog);
    return services;
}

} // namespace tavolen::composition
