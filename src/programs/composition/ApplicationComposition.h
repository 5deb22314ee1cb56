#pragma once

#include "app/ApplicationLogging.h"
#include "app/EnvironmentPreparationServing.h"
#include "app/ProjectsViewModel.h"
#include "app/SerialEnvironmentDefinitionStorage.h"
#include "core/TavolenRuntimePaths.h"
#include "platform/linux/CaddyProjectCertificateTrustManager.h"
#include "platform/linux/FileManagerProjectDirectoryRevealer.h"
#include "platform/linux/PkexecHostsFileMapping.h"
#include "runtime/DevelopmentRuntime.h"
#include "servicelink/TavolenRuntimeServiceRegistering.h"
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace tavolen::composition {

// Where the application finds its files, its programs and the runtime service. The product takes
// ofThisProcess(); a test points each place at its own.
struct ApplicationSettings
{
    core::TavolenRuntimePaths runtimePaths;
    // The user's data folder, which holds the development road's job and fingerprint files.
    QString applicationSupportFolder;
    // The runtime service's socket; absent: the usual address, looked up at every request.
    std::optional<QString> serviceSocket;
    servicelink::RuntimeServiceRequestDeadlines serviceDeadlines;
    // The service program that the development road starts.
    QString serviceExecutable;
    uint userID = 0;
    bool runsAsRoot = false;
    // Replaces the service's registration, for a caller that runs the service itself.
    std::shared_ptr<servicelink::TavolenRuntimeServiceRegistering> serviceRegistration;
    QUrl projectsFile;
    QUrl environmentDefinitionsFile;
    platform::PkexecHostsFileMapping::Settings hostsFileMapping;
    platform::CaddyProjectCertificateTrustManager::Settings certificateTrust;
    platform::FileManagerProjectDirectoryRevealer::Settings directoryRevealer;
    // Replaces the preparation of new environments over a forwarding runtime of its own.
    std::shared_ptr<app::EnvironmentPreparationServing> environmentPreparation;
    std::chrono::milliseconds refreshInterval{5000};

    // This user's folders, the service beside this program, the real registration.
    [[nodiscard]] static ApplicationSettings ofThisProcess();
};

// The registration of the user's runtime service: through systemd when its socket unit is
// installed; otherwise, for a build run from its tree, the development road that starts the
// service program itself.
[[nodiscard]] std::shared_ptr<servicelink::TavolenRuntimeServiceRegistering>
makeRuntimeServiceRegistration(const ApplicationSettings &settings);

// A new forwarding runtime "tavolen-runtime": this machine's availability check over the runtime
// directory, the bootstrapper over the registration with a socket client of its own, and a
// second socket client for the requests. Contacts nothing until asked.
[[nodiscard]] std::shared_ptr<runtime::DevelopmentRuntime>
makeForwardingRuntime(const ApplicationSettings &settings);

// The application's long-lived parts, made once per process and wired as the projects feature
// needs them: the projects view model that every projects page and window shares, over a
// forwarding runtime of its own, the project and definition files, the hosts-file mapping and
// the certificate trust (each with a command runner of its own), the port allocators, the folder
// revealer, the workspace generator and the environment preparation (with a second forwarding
// runtime). Making it touches no file, service or network. Destroying it closes the projects
// view model, then the socket clients of its runtimes: requests still under way end with an
// error at once, and nothing the view model started is left waiting.
class ApplicationComposition
{
public:
    ApplicationComposition(ApplicationSettings settings,
                           std::shared_ptr<app::ApplicationLogging> logger);
    ApplicationComposition(const ApplicationComposition &) = delete;
    ApplicationComposition &operator=(const ApplicationComposition &) = delete;
    ~ApplicationComposition();

    [[nodiscard]] const ApplicationSettings &settings() const { return m_settings; }
    [[nodiscard]] const std::shared_ptr<app::ApplicationLogging> &logger() const
    {
        return m_logger;
    }
    [[nodiscard]] app::ProjectsViewModel &projectsViewModel() const { return *m_projectsViewModel; }
    // For the pages that keep the view model while operations they started still run.
    [[nodiscard]] const std::shared_ptr<app::ProjectsViewModel> &sharedProjectsViewModel() const
    {
        return m_projectsViewModel;
    }
    // The custom definitions file, as every model that stores definitions shares it.
    [[nodiscard]] const std::shared_ptr<app::SerialEnvironmentDefinitionStorage> &
    environmentDefinitionStorage() const
    {
        return m_environmentDefinitionStorage;
    }

private:
    ApplicationSettings m_settings;
    std::shared_ptr<app::ApplicationLogging> m_logger;
    std::shared_ptr<app::SerialEnvironmentDefinitionStorage> m_environmentDefinitionStorage;
    std::shared_ptr<app::ProjectsViewModel> m_projectsViewModel;
    std::vector<std::shared_ptr<servicelink::TavolenRuntimeServiceSocketClient>> m_socketClients;
};

} // namespace tavolen::composition
