/*
 * Builds the shell's service bundle over an ApplicationComposition. The factories capture the
 * composition and its settings by reference, so the composition must outlive every call of them.
 * The caller must likewise keep the AppSettings object alive, because only its address is stored.
 */
#include "composition/ShellComposition.h"

#include "app/AppNavigationModel.h"
#include "app/EnvironmentPreparationActivity.h"
#include "app/EnvironmentsViewModel.h"
#include "app/LocalEnvironmentPreparationService.h"
#include "app/RuntimeStorageViewModel.h"
#include "composition/ProjectsPageComposition.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentVersionCatalogService.h"
#include "core/JSONProjectStorage.h"
#include "ui/ProjectsView.h"

namespace tavolen::composition {

ui::ShellServices makeShellServices(const ApplicationComposition &composition,
                                    app::AppSettings &settings)
{
    const ApplicationSettings &parts = composition.settings();
    ui::ShellServices services;
    services.logger = composition.logger();
    services.settings = &settings;
    services.navigation = &app::AppNavigationModel::shared();
    // Each environments page gets a new view model over a new forwarding runtime from
    // makeForwardingRuntime, whose socket clients the composition's destructor does not close.
    services.makeEnvironmentsViewModel = [&parts, &composition] {
        return std::make_shared<app::EnvironmentsViewModel>(
            composition.environmentDefinitionStorage(),
            std::make_shared<core::BuiltInComponentCatalog>(),
            parts.runtimePaths,
            std::make_shared<app::LocalEnvironmentPreparationService>(makeForwardingRuntime(parts)),
            app::EnvironmentPreparationActivity::shared());
    };
    services.makeRuntimeStorageViewModel = [&parts, &composition] {
        auto model = std::make_shared<app::RuntimeStorageViewModel>(
            parts.runtimePaths,
            std::make_shared<core::JSONProjectStorage>(parts.projectsFile),
            app::EnvironmentPreparationActivity::shared());
        // Ties the storage model to the composition's one projects view model, so it sees the same
        // projects every projects page shows.
        model->followProjects(composition.projectsViewModel());
        return model;
    };
    services.loadVersionCatalog
        = [] { return core::EnvironmentVersionCatalogService::shared().load(); };
    services.makeProjectsPage
        = [&composition, loader = services.loadVersionCatalog](
              const std::shared_ptr<app::ApplicationLogging> &, QWidget *parent) -> QWidget * {
        // The composition's user id becomes the runtime owner, so the page's logs runtime reads
        // that user's runtime folder.
        return new ui::ProjectsView(makeProjectsPageServices(composition.sharedProjectsViewModel(),
                                                             composition.settings().runtimePaths,
                                                             loader,
                                                             composition.settings().userID),
                                    parent);
    };
    return services;
}

} // namespace tavolen::composition
