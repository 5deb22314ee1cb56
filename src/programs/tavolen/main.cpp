// The application: its main windows, the Settings window and the tray item, over the user's
// runtime service. Wiring only.
#include "app/AppConstants.h"
#include "app/AppSettings.h"
#include "app/ApplicationLogger.h"
#include "app/LaunchAtLoginSettingsModel.h"
#include "composition/ApplicationComposition.h"
#include "composition/ShellComposition.h"
#include "core/ApplicationLanguage.h"
#include "platform/linux/XdgAutostartLaunchAtLoginService.h"
#include "ui/LaunchAtLoginSection.h"
#include "ui/SingleInstance.h"
#include "ui/TavolenApp.h"

#include <QApplication>
#include <QSettings>
#include <QTextStream>

#include <csignal>
#include <exception>
#include <memory>

namespace {

using namespace tavolen;

// Starts the shell only when this process claims the single instance; otherwise it quits. Any
// exception ends the application with status 1.
QCoro::Task<void> launch(ui::SingleInstance *instance, ui::TavolenApp *application)
{
    try {
        // The claim is awaited, so start() runs only after this instance is known to be the only
        // one.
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
    // Created before any widget, because the shell's windows need a QApplication to exist.
    QApplication application(argc, argv);
    QApplication::setApplicationName(app::AppConstants::productDisplayName());
    QApplication::setApplicationDisplayName(app::AppConstants::productDisplayName());
    QApplication::setDesktopFileName(QStringLiteral("tavolen"));

    try {
        auto logger
            = std::make_shared<app::ApplicationLogger>(app::AppConstants::bundleIdentifier(),
                                                       5000,
                                                       app::ApplicationLogger::defaultStorageURL());
        const composition::ApplicationComposition applicationParts(
            composition::ApplicationSettings::ofThisProcess(), logger);
        app::AppSettings settings(core::openUserSettings());
        ui::ShellServices services = composition::makeShellServices(applicationParts, settings);
        // Called with the Settings window's parent. It builds a new launch-at-login service and
        // model for each section, and hands the widget to `parent`.
        services.makeStartupSection = [](QWidget *parent) -> QWidget * {
            auto loginItems = std::make_shared<platform::XdgAutostartLaunchAtLoginService>(
                platform::XdgAutostartLaunchAtLoginService::Settings{});
            return new ui::LaunchAtLoginSection(
                std::make_shared<app::LaunchAtLoginSettingsModel>(std::move(loginItems)), parent);
        };

        // The shell and the instance live on main's stack until exec() returns. This keeps the
        // pointers given to launch() valid for the whole event loop.
        ui::TavolenApp shell(services);
        ui::SingleInstance instance;
        // When a later launch asks this running instance to show itself, the shell shows its main
        // window.
        QObject::connect(&instance,
                         &ui::SingleInstance::activationRequested,
                         &shell,
                         &ui::TavolenApp::showMainWindowOnRequest);
        // Not awaited; the claim finishes on the event loop started by exec().
        launch(&instance, &shell);
        return QApplication::exec();
    } catch (const std::exception &error) {
        // A failure while wiring the parts ends the process with status 1 before the event loop
        // starts.
        QTextStream(stderr) << error.what() << '\n';
        return 1;
    }
}
