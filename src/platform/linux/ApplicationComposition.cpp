/*
 * Builds the Linux runtime service registration and the forwarding runtime from one
 * ApplicationSettings value. ofThisProcess fills the settings from the running process.
 * makeRuntimeServiceRegistration either returns a registration the caller supplied, or builds one
 * from three collaborators: a systemd agent, a build-tree origin check, and a development
 * registration backed by detached-process job control. makeForwardingRuntime wraps that
 * registration in a bootstrapper and pairs it with an availability checker. Socket clients are
 * made fresh from the settings' socket and deadlines, so the bootstrapper and the runtime each
 * hold their own.
 */
#include "platform/linux/ApplicationComposition.h"

#include "core/ApplicationDataFolder.h"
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

namespace tavolen::platform {

namespace {

// Each call makes a new client. makeForwardingRuntime calls it twice, so the bootstrapper's client
// and the runtime's request client never share one instance.
std::shared_ptr<servicelink::TavolenRuntimeServiceSocketClient>
makeSocketClient(const ApplicationSettings &settings)
{
    return std::make_shared<servicelink::TavolenRuntimeServiceSocketClient>(
        settings.serviceSocket, settings.serviceDeadlines);
}

} // namespace

ApplicationSettings ApplicationSettings::ofThisProcess()
{
    ApplicationSettings settings;
    settings.runtimePaths = core::TavolenRuntimePaths::applicationDefault();
    settings.applicationSupportFolder = core::applicationSupportFolder();
    settings.serviceExecutable
        = servicelink::TavolenRuntimeServiceDevelopmentRegistration::defaultServiceExecutable();
    // The real user id names the domain and the job records, while runsAsRoot follows the
    // effective id, so a process with root's effective id still reports the invoking user.
    settings.userID = ::getuid();
    settings.runsAsRoot = ::geteuid() == 0;
    return settings;
}

std::shared_ptr<servicelink::TavolenRuntimeServiceRegistering>
makeRuntimeServiceRegistration(const ApplicationSettings &settings)
{
    // A supplied registration wins outright, and none of the systemd, origin or development
    // collaborators below are built.
    if (settings.serviceRegistration) {
        return settings.serviceRegistration;
    }
    using servicelink::TavolenRuntimeServiceDevelopmentRegistration;
    SystemdServiceAgent::Settings agentSettings;
    agentSettings.userID = settings.userID;
    agentSettings.runsAsRoot = settings.runsAsRoot;
    // Job control keeps its per-user process records in the development folder below the support
    // folder, so it finds them again across runs.
    auto jobControl = std::make_shared<DetachedProcessJobControl>(DetachedProcessJobControl::Settings{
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
    // The registration is handed the systemd agent, the build-tree origin check and the
    // development road; it chooses among them.
    return std::make_shared<servicelink::TavolenRuntimeServiceRegistration>(
        servicelink::TavolenRuntimeServiceRegistration::Collaborators{
            std::make_shared<SystemdServiceAgent>(agentSettings),
            std::make_shared<BuildTreeOrigin>(BuildTreeOrigin::ofThisApplication()),
            std::move(development)});
}

std::shared_ptr<runtime::DevelopmentRuntime> makeForwardingRuntime(const ApplicationSettings &settings)
{
    auto availability = std::make_shared<runtime::TavolenRuntimeAvailabilityChecker>(
        runtime::RuntimeHostSystem::current(),
        std::make_shared<runtime::TavolenRuntimeResourceChecker>(settings.runtimePaths));
    // The registration is built anew here on every call, so two forwarding runtimes never share a
    // registration unless the settings supply one.
    auto bootstrapper = std::make_shared<servicelink::TavolenRuntimeServiceBootstrapper>(
        makeRuntimeServiceRegistration(settings), makeSocketClient(settings));
    return std::make_shared<servicelink::TavolenRuntimeServiceDevelopmentRuntime>(
        core::DevelopmentRuntimeID::tavolenRuntime(),
        std::move(availability),
        std::move(bootstrapper),
        makeSocketClient(settings));
}

} // namespace tavolen::platform
