// The application: its main windows, the Settings window and the tray item, over the user's
// runtime service. Wiring only.
#include "app/AppConstants.h"
#include "app/AppNavigationModel.h"
#include "app/AppSettings.h"
#include "app/ApplicationLogger.h"
#include "app/EnvironmentPreparationActivity.h"
#include "app/EnvironmentsViewModel.h"
#include "app/LaunchAtLoginSettingsModel.h"
#include "app/LocalEnvironmentPreparationService.h"
#include "app/RuntimeStorageViewModel.h"
#include "core/ApplicationDataFolder.h"
#include "core/ApplicationLanguage.h"
#include "core/CommandRunner.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentVersionCatalogService.h"
#include "core/JSONEnvironmentDefinitionStorage.h"
#include "core/JSONProjectStorage.h"
#include "platform/linux/BuildTreeOrigin.h"
#include "platform/linux/DetachedProcessJobControl.h"
#include "platform/linux/SystemdServiceAgent.h"
#include "platform/linux/XdgAutostartLaunchAtLoginService.h"
#include "runtime/RuntimeHostSystem.h"
#include "runtime/TavolenRuntimeAvailabilityChecker.h"
#include "runtime/TavolenRuntimeResourceChecker.h"
#include "servicelink/FileAttributeReading.h"
#include "servicelink/TavolenRuntimeServiceBootstrapper.h"
#include "servicelink/TavolenRuntimeServiceDevelopmentRegistration.h"
#include "servicelink/TavolenRuntimeServiceDevelopmentRuntime.h"
#include "servicelink/TavolenRuntimeServiceRegistration.h"
#include "servicelink/TavolenRuntimeServiceSocketClient.h"
#include "ui/LaunchAtLoginSection.h"
#include "ui/SingleInstance.h"
#include "ui/TavolenApp.h"

#include <QApplication>
#include <QSettings>
#include <QTextStream>

#include <csignal>
#include <exception>
#include <memory>
#include <unistd.h>

namespace {

using namespace tavolen;

// The runtime service's registration: systemd's socket unit when it is installed, otherwise, for
// a build run from its tree, the service program started by the application itself.
std::shared_ptr<servicelink::TavolenRuntimeServiceRegistering> makeServiceRegistration()
{
    using servicelink::TavolenRuntimeServiceDevelopmentRegistration;
    const uint userID = ::getuid();
    const QString dataFolder = core::applicationSupportFolder();
    platform::SystemdServiceAgent::Settings agentSettings;
    agentSettings.userID = userID;
    agentSettings.runsAsRoot = ::geteuid() == 0;
    auto jobControl = std::make_shared<platform::DetachedProcessJobControl>(
        platform::DetachedProcessJobControl::Settings{
            TavolenRuntimeServiceDevelopmentRegistration::developmentFolder(dataFolder), userID});
    auto development = std::make_shared<TavolenRuntimeServiceDevelopmentRegistration>(
        TavolenRuntimeServiceDevelopmentRegistration::Collaborators{
            TavolenRuntimeServiceDevelopmentRegistration::defaultServiceExecutable(),
            dataFolder,
            userID,
            std::make_shared<servicelink::StatFileAttributeReader>(),
            std::move(jobControl)});
    return std::make_shared<servicelink::TavolenRuntimeServiceRegistration>(
        servicelink::TavolenRuntimeServiceRegistration::Collaborators{
            std::make_shared<platform::SystemdServiceAgent>(std::make_shared<core::CommandRunner>(),
                                                            agentSettings),
            std::make_shared<platform::BuildTreeOrigin>(
                platform::BuildTreeOrigin::ofThisApplication()),
            std::move(development)});
}

// A new runtime that forwards every call to the runtime service.
std::shared_ptr<runtime::DevelopmentRuntime>
makeServiceRuntime(const core::TavolenRuntimePaths &paths)
{
    auto availability = std::make_shared<runtime::TavolenRuntimeAvailabilityChecker>(
        runtime::RuntimeHostSystem::current(),
        std::make_shared<runtime::TavolenRuntimeResourceChecker>(paths));
    auto bootstrapper = std::make_shared<servicelink::TavolenRuntimeServiceBootstrapper>(
        makeServiceRegistration(),
        std::make_shared<servicelink::TavolenRuntimeServiceSocketClient>());
    return std::make_shared<servicelink::TavolenRuntimeServiceDevelopmentRuntime>(
        core::DevelopmentRuntimeID::tavolenRuntime(),
        std::move(availability),
        std::move(bootstrapper),
        std::make_shared<servicelink::TavolenRuntimeServiceSocketClient>());
}

QCoro::Task<void> launch(ui::SingleInstance *instance, ui::TavolenApp *application)
{
    try {
        if (co_await instance->claim()) {
            application->start();
        } else {
            // The running application shows its window; this one has nothing more to do.
            QCoreApplication::quit();
        }
    } catch (const std::exception &error) {
        QTextStream(stderr) << error.what() << '\n';
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A service that goes away mid-reply must not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);
    QApplication::setApplicationName(app::AppConstants::productDisplayName());
    QApplication::setApplicationDisplayName(app::AppConstants::productDisplayName());
    QApplication::setDesktopFileName(QStringLiteral("tavolen"));

    try {
        const core::TavolenRuntimePaths paths = core::TavolenRuntimePaths::applicationDefault();
        app::AppSettings settings(core::openUserSettings());

        ui::ShellServices services;
        services.logger
            = std::make_shared<app::ApplicationLogger>(app::AppConstants::bundleIdentifier(),
                                                       5000,
                                                       app::ApplicationLogger::defaultStorageURL());
        services.settings = &settings;
        services.navigation = &app::AppNavigationModel::shared();
        services.makeEnvironmentsViewModel = [paths] {
            return std::make_shared<app::EnvironmentsViewModel>(
                std::make_shared<core::JSONEnvironmentDefinitionStorage>(),
                std::make_shared<core::BuiltInComponentCatalog>(),
                paths,
                std::make_shared<app::LocalEnvironmentPreparationService>(
                    makeServiceRuntime(paths)));
        };
        services.makeRuntimeStorageViewModel = [paths] {
            return std::make_shared<app::RuntimeStorageViewModel>(
                paths,
                std::make_shared<core::JSONProjectStorage>(),
                app::EnvironmentPreparationActivity::shared());
        };
        services.loadVersionCatalog
            = [] { return core::EnvironmentVersionCatalogService::shared().load(); };
        services.makeStartupSection = [](QWidget *parent) -> QWidget * {
            auto loginItems = std::make_shared<platform::XdgAutostartLaunchAtLoginService>(
                platform::XdgAutostartLaunchAtLoginService::Settings{});
            return new ui::LaunchAtLoginSection(
                std::make_shared<app::LaunchAtLoginSettingsModel>(std::move(loginItems)), parent);
        };

        ui::TavolenApp shell(services);
        ui::SingleInstance instance;
        QObject::connect(&instance,
                         &ui::SingleInstance::activationRequested,
                         &shell,
                         &ui::TavolenApp::showMainWindowOnRequest);
        launch(&instance, &shell);
        return QApplication::exec();
    } catch (const std::exception &error) {
        QTextStream(stderr) << error.what() << '\n';
        return 1;
    }
}
