/*
 * Assembles the collaborators of the development runtime for real use. One Linux container library
 * is shared by the storage and the single-container engine. The set also holds resource and
 * availability checkers over the given paths, the built-in environment catalog, an HTTP readiness
 * checker, and the LAN address resolver and forwarder.
 */
#include "runtime/TavolenDefaultDevelopmentRuntime.h"

#include "core/EnvironmentDefinitionCatalog.h"
#include "runtime/LinuxContainerLibrary.h"
#include "runtime/RuntimeHTTPReadinessChecker.h"
#include "runtime/RuntimeHostSystem.h"
#include "runtime/TavolenLANTCPForwarder.h"
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"
#include "runtime/TavolenRuntimeAvailabilityChecker.h"
#include "runtime/TavolenRuntimeResourceChecker.h"
#include "runtime/TavolenRuntimeStorage.h"
#include "runtime/TavolenSingleContainerEngine.h"

#include <memory>

namespace tavolen::runtime {

namespace {

using namespace std::chrono_literals;

// The readiness checker gives a web server up to four minutes, asking again every 200
// milliseconds.
constexpr std::chrono::milliseconds readinessTimeout = 240s;
constexpr std::chrono::milliseconds readinessRetryDelay = 200ms;

} // namespace

TavolenDevelopmentRuntime::Collaborators
defaultDevelopmentRuntimeCollaborators(const core::TavolenRuntimePaths &paths)
{
    // The same library instance backs both the storage and the engine.
    const auto library = std::make_shared<LinuxContainerLibrary>();
    const TavolenRuntimeStorage storage(paths, library);
    // Every image reference carries one registry host, so it is settled once, here.
    const QString registryHost = storage.registryHost();

    TavolenDevelopmentRuntime::Collaborators parts;
    parts.id = core::DevelopmentRuntimeID::tavolenRuntime();
    parts.availabilityChecker = std::make_shared<TavolenRuntimeAvailabilityChecker>(
        RuntimeHostSystem::current(), std::make_shared<TavolenRuntimeResourceChecker>(paths));
    parts.specificationBuilder = std::make_shared<TavolenProjectContainerSpecificationBuilder>(
        core::BuiltInEnvironmentDefinitionCatalog().definitions(), registryHost);
    parts.engine = std::make_shared<TavolenSingleContainerEngine>(storage, library);
    parts.paths = paths;
    parts.readinessChecker
        = std::make_shared<RuntimeHTTPReadinessChecker>(readinessTimeout, readinessRetryDelay);
    parts.lanAddressResolver = TavolenLANAddressResolver();
    parts.lanForwarder = std::make_shared<TavolenLANTCPForwarder>();
    parts.registryHost = registryHost;
    return parts;
}

TavolenDevelopmentRuntime makeDefaultDevelopmentRuntime(const core::TavolenRuntimePaths &paths)
{
    // Each call builds a new set of collaborators, including a new container library.
    return TavolenDevelopmentRuntime(defaultDevelopmentRuntimeCollaborators(paths));
}

} // namespace tavolen::runtime
