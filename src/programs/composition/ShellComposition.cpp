#include "composition/ShellComposition.h"

#include "app/AppNavigationModel.h"
#include "app/EnvironmentPreparationActivity.h"
#include "app/EnvironmentsViewModel.h"
#include "app/LocalEnvironmentPreparationService.h"
#include "app/ProjectCertificateExport.h"
#include "app/ProjectSiteURLResolver.h"
#include "app/RuntimeStorageViewModel.h"
#include "composition/TavolenDefaultDevelopmentRuntime.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentVersionCatalogService.h"
#include "core/JSONEnvironmentDefinitionStorage.h"
#include "core/JSONProjectStorage.h"
#include "runtime/TavolenLANAddressResolver.h"
#include "ui/FileManagerReveal.h"
#include "ui/ProjectsView.h"

#include <optional>
#include <sys/types.h>

namespace tavolen::composition {

namespace {

// The product's choices around the application's view model: the logs read by an engine-backed
// runtime of the application's own over the runtime folder of `runtimeOwner` (none: this
// process's user), the network name from this computer's host name, the certificate exported to
// a folder of the user's own and shown by the file manager.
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
    services.makeLogsRuntime
        = [runtimePaths, runtimeOwner]() -> std::shared_ptr<runtime::DevelopmentRuntime> {
        return std::make_shared<runtime::TavolenDevelopmentRuntime>(
            defaultDevelopmentRuntimeCollaborators(runtimePaths, runtimeOwner));
    };
    services.lanAccess.hostName = [] { return runtime::TavolenLANAddressResolver().hostName(); };
    services.lanAccess.exportFolder = app::ProjectCertificateExport::defaultExportFolder();
    services.lanAccess.revealFile = [](const QString &path) { ui::revealInFileManager(path); };
    services.loadVersionCatalog = std::move(loadVersionCatalog);
    return services;
}

} // namespace

ui::ShellServices makeShellServices(const ApplicationComposition &composition,
                                    app::AppSettings &settings)
{
    const ApplicationSettings &parts = composition.settings();
    ui::ShellServices services;
    services.logger = composition.logger();
    services.settings = &settings;
    services.navigation = &app::AppNavigationModel::shared();
    services.makeEnvironmentsViewModel = [&parts] {
        return std::make_shared<app::EnvironmentsViewModel>(
            std::make_shared<core::JSONEnvironmentDefinitionStorage>(
                parts.environmentDefinitionsFile),
            std::make_shared<core::BuiltInComponentCatalog>(),
            parts.runtimePaths,
            std::make_shared<app::LocalEnvironmentPreparationService>(
                makeForwardingRuntime(parts)));
    };
    services.makeRuntimeStorageViewModel = [&parts] {
        return std::make_shared<app::RuntimeStorageViewModel>(
            parts.runtimePaths,
            std::make_shared<core::JSONProjectStorage>(parts.projectsFile),
            app::EnvironmentPreparationActivity::shared());
    };
    services.loadVersionCatalog
        = [] { return core::EnvironmentVersionCatalogService::shared().load(); };
    services.makeProjectsPage
        = [&composition, loader = services.loadVersionCatalog](
              const std::shared_ptr<app::ApplicationLogging> &, QWidget *parent) -> QWidget * {
        return new ui::ProjectsView(makeProjectsPageServices(composition.sharedProjectsViewModel(),
                                                             composition.settings().runtimePaths,
                                                             loader,
                                                             composition.settings().userID),
                                    parent);
    };
    return services;
}

} // namespace tavolen::composition
