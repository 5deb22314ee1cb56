/*
 * Builds the application's object graph. ApplicationSettings::ofThisProcess fills the settings
 * from this process. makeRuntimeServiceRegistration returns a caller-given registration, or else
 * assembles one over the systemd agent, the build-tree origin and the development registration.
 * The forwarding-runtime helpers join an availability checker and a bootstrapper over that
 * registration with two socket clients. ApplicationComposition's constructor wires all of this
 * into the projects view model and builds two forwarding runtimes, collecting their socket clients
 * in m_socketClients. Its destructor closes the view model first and those clients after.
 */
#include "composition/ApplicationComposition.h"

#include "app/LocalEnvironmentPreparationService.h"
#include "app/LocalProjectPortAvailabilityChecker.h"
#include "app/SequentialProjectPortAllocator.h"
#include "core/ApplicationDataFolder.h"
#include "core/CommandRunner.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentCatalog.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "core/JSONEnvironmentDefinitionStorage.h"
#include "core/JSONProjectStorage.h"
#include "core/PathTokenProjectDirectoryBookmarkManager.h"
#include "platform/linux/BuildTreeOrigin.h"
#include "platform/linux/DetachedProcessJobControl.h"
#include "platform/linux/SystemdServiceAgent.h"
#include "runtime/RuntimeHostSystem.h"
#include "runtime/TavolenRuntimeAvailabilityChecker.h"
#include "runtime/TavolenRuntimeResourceChecker.h"
#include "servicelink/FileAttributeReading.h"
#include "servicelink/TavolenRuntimeServiceBootstrapper.h"
#include "servicelink/TavolenRuntimeServiceDevelopmentRegistration.h"
#include "servicelink/TavolenRuntimeServiceDevelopmentRuntime.h"
#include "servicelink/TavolenRuntimeServiceRegistration.h"

#include <unistd.h>
#include <vector>

namespace tavolen::composition {

using platform::BuildTreeOrigin;
using platform::CaddyProjectCertificateTrustManager;
using platform::DetachedProcessJobControl;
using platform::FileManagerProjectDirectoryRevealer;
using platform::PkexecHostsFileMapping;
using platform::SystemdServiceAgent;

namespace {

using SocketClients = std::vector<std::shared_ptr<servicelink::TavolenRuntimeServiceSocketClient>>;

// A socket client, kept in `made`.
std::shared_ptr<servicelink::TavolenRuntimeServiceSocketClient>
makeSocketClient(const ApplicationSettings &settings, SocketClients &made)
{
    // Each call makes a new client; the copy pushed into `made` lets its owner close the client
    // later, while the runtime holds a reference of its own.
    auto client = std::make_shared<servicelink::TavolenRuntimeServiceSocketClient>(
        settings.serviceSocket, settings.serviceDeadlines);
    made.push_back(client);
    return client;
}

// A forwarding runtime whose socket clients are kept in `made`.
std::shared_ptr<runtime::DevelopmentRuntime>
makeForwardingRuntimeKeepingClients(const ApplicationSettings &settings, SocketClients &made)
{
    auto availability = std::make_shared<runtime::TavolenRuntimeAvailabilityChecker>(
        runtime::RuntimeHostSystem::current(),
        std::make_shared<runtime::TavolenRuntimeResourceChecker>(settings.runtimePaths));
    // The bootstrapper gets one client and the runtime a second, so `made` grows by two for each
    // runtime built here.
    auto bootstrapper = std::make_shared<servicelink::TavolenRuntimeServiceBootstrapper>(
        makeRuntimeServiceRegistration(settings), makeSocketClient(settings, made));
    return std::make_shared<servicelink::TavolenRuntimeServiceDevelopmentRuntime>(
        core::DevelopmentRuntimeID::tavolenRuntime(),
        std::move(availability),
        std::move(bootstrapper),
        makeSocketClient(settings, made));
}

} // namespace

ApplicationSettings ApplicationSettings::ofThisProcess()
{
    ApplicationSettings settings;
    settings.runtimePaths = core::TavolenRuntimePaths::applicationDefault();
    settings.applicationSupportFolder = core::applicationSupportFolder();
    settings.serviceExecutable
        = servicelink::TavolenRuntimeServiceDevelopmentRegistration::defaultServiceExecutable();
    // userID is the real user id, while runsAsRoot tests the effective id, so a process whose
    // effective id is 0 counts as root even when its real user is not.
    settings.userID = ::getuid();
    settings.runsAsRoot = ::geteuid() == 0;
    settings.projectsFile = core::JSONProjectStorage::defaultFileURL();
    settings.environmentDefinitionsFile = core::JSONEnvironmentDefinitionStorage::defaultFileURL();
    settings.hostsFileMapping = PkexecHostsFileMapping::Settings::ofThisProcess();
    return settings;
}

std::shared_ptr<servicelink::TavolenRuntimeServiceRegistering>
makeRuntimeServiceRegistration(const ApplicationSettings &settings)
{
    // A caller-given registration wins, and nothing below is built.
    if (settings.serviceRegistration) {
        return settings.serviceRegistration;
    }
    using servicelink::TavolenRuntimeServiceDevelopmentRegistration;
    // Only the user id and root flag are set; program names, marker path and timeouts keep the
    // Settings defaults.
    SystemdServiceAgent::Settings agentSettings;
    agentSettings.userID = settings.userID;
    agentSettings.runsAsRoot = settings.runsAsRoot;
    // The job control runs with its own command runner and works in the development folder under
    // the application support folder.
    auto jobControl = std::make_shared<DetachedProcessJobControl>(
        std::make_shared<core::CommandRunner>(),
        DetachedProcessJobControl::Settings{
            TavolenRuntimeServiceDevelopmentRegistration::developmentFolder(
                settings.applicationSupportFolder),
            settings.userID});
    auto development = std::make_shared<TavolenRuntimeServiceDevelopmentRegistration>(
        TavolenRuntimeServiceDevelopmentRegistration::Collaborators{
            settings.serviceExecutable,
            settings.applicationSupportFolder,
            settings.userID,
            std::make_shared<servicelink::StatFileAttributeReader>(),
            std::move(jobControl)});
    // Each call builds its own agent, command runners and development registration, so two
    // registrations share no state.
    return std::make_shared<servicelink::TavolenRuntimeServiceRegistration>(
        servicelink::TavolenRuntimeServiceRegistration::Collaborators{
            std::make_shared<SystemdServiceAgent>(std::make_shared<core::CommandRunner>(),
                                                  agentSettings),
            std::make_shared<BuildTreeOrigin>(BuildTreeOrigin::ofThisApplication()),
            std::move(development)});
}

// The clients gathered here go into a local vector that is dropped on return. Unlike the
// composition's own runtimes, they are not kept for a later close().
std::shared_ptr<runtime::DevelopmentRuntime>
makeForwardingRuntime(const ApplicationSettings &settings)
{
    SocketClients made;
    return makeForwardingRuntimeKeepingClients(settings, made);
}

// The storage member is built in the initializer list from m_settings, which is declared before it
// and so is already initialized.
ApplicationComposition::ApplicationComposition(ApplicationSettings settings,
                                               std::shared_ptr<app::ApplicationLogging> logger)
    : m_settings(std::move(settings))
    , m_logger(std::move(logger))
    , m_environmentDefinitionStorage(std::make_shared<app::SerialEnvironmentDefinitionStorage>(
          std::make_shared<core::JSONEnvironmentDefinitionStorage>(
              m_settings.environmentDefinitionsFile)))
{
    const ApplicationSettings &parts = m_settings;
    app::ProjectsViewModel::Collaborators collaborators;
    collaborators.environmentCatalog = std::make_shared<core::BuiltInEnvironmentCatalog>(
        core::BuiltInEnvironmentDefinitionCatalog(), core::BuiltInComponentCatalog());
    collaborators.storage = std::make_shared<core::JSONProjectStorage>(parts.projectsFile);
    collaborators.portAllocator = std::make_shared<app::SequentialProjectPortAllocator>(8080);
    collaborators.httpsPortAllocator
        = std::make_shared<app::SequentialProjectHTTPSPortAllocator>(8443);
    collaborators.databasePortAllocator
        = std::make_shared<app::SequentialProjectDatabasePortAllocator>(3306);
    // The trust manager and the hosts-file mapping below each get a separate command runner.
    collaborators.certificateTrustManager = std::make_shared<CaddyProjectCertificateTrustManager>(
        std::make_shared<core::CommandRunner>(), parts.runtimePaths, parts.certificateTrust);
    collaborators.domainMappingManager = std::make_shared<PkexecHostsFileMapping>(
        std::make_shared<core::CommandRunner>(), parts.hostsFileMapping);
    // The same storage instance is handed out by environmentDefinitionStorage(), so the view model
    // and the shell's environment models write through one serialized storage.
    collaborators.environmentDefinitionStorage = m_environmentDefinitionStorage;
    // A forwarding runtime of its own, as the preparation runs beside the projects' operations.
    collaborators.environmentPreparationService
        = parts.environmentPreparation
              ? parts.environmentPreparation
              : std::make_shared<app::LocalEnvironmentPreparationService>(
                  makeForwardingRuntimeKeepingClients(parts, m_socketClients));
    collaborators.runtimePaths = parts.runtimePaths;
    collaborators.bookmarkManager
        = std::make_shared<core::PathTokenProjectDirectoryBookmarkManager>();
    collaborators.portAvailabilityChecker
        = std::make_shared<app::LocalProjectPortAvailabilityChecker>();
    collaborators.workspaceGenerator = std::make_shared<app::ProjectWorkspaceGenerator>();
    // One access object serves both as directoryAccess and as the revealer's access.
    auto access = std::make_shared<app::PathTokenProjectDirectoryAccess>();
    collaborators.directoryAccess = access;
    collaborators.directoryRevealer = std::make_shared<FileManagerProjectDirectoryRevealer>(
        std::make_shared<core::CommandRunner>(), access, parts.directoryRevealer);
    collaborators.logger = m_logger;
    // This runtime and the preparation runtime above both add their two clients to
    // m_socketClients, which the destructor then closes.
    collaborators.runtimeRouter = std::make_shared<app::BuiltInDevelopmentRuntimeRouter>(
        makeForwardingRuntimeKeepingClients(parts, m_socketClients));
    collaborators.refreshInterval = parts.refreshInterval;
    m_projectsViewModel = std::make_shared<app::ProjectsViewModel>(std::move(collaborators));
}

ApplicationComposition::~ApplicationComposition()
{
    // The event loop has ended for good: the page task stops, and the view model's operations
    // go on to no further wait; then a refresh still waiting for the service ends here, while
    // the view model it works for is still whole.
    m_projectsViewModel->close();
    // Only runtimes built in the constructor have clients here; runtimes from
    // makeForwardingRuntime are not closed by this loop.
    for (const auto &client : m_socketClients) {
        client->close();
    }
}

} // namespace tavolen::composition
