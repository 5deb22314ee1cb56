#include "composition/TavolenDefaultDevelopmentRuntime.h"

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

namespace tavolen::composition {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds readinessTimeout = 240s;
constexpr std::chrono::milliseconds readinessRetryDelay = 200ms;

} // namespace

runtime::TavolenDevelopmentRuntime::Collaborators
defaultDevelopmentRuntimeCollaborators(const core::TavolenRuntimePaths &paths,
                                       std::optional<uid_t> servedUser)
{
    const auto library = std::make_shared<runtime::LinuxContainerLibrary>();
    const runtime::TavolenRuntimeStorage storage(paths, library, servedUser);
    // Every image reference carries the registry host of the moment: a mirror set while the
    // service runs is used from the next operation on.
    const runtime::RegistryHostSource registryHost = [storage] { return storage.registryHost(); };

    runtime::TavolenDevelopmentRuntime::Collaborators parts;
    parts.id = core::DevelopmentRuntimeID::tavolenRuntime();
    parts.availabilityChecker = std::make_shared<runtime::TavolenRuntimeAvailabilityChecker>(
        runtime::RuntimeHostSystem::current(),
        std::make_shared<runtime::TavolenRuntimeResourceChecker>(paths));
    parts.specificationBuilder
        = std::make_shared<runtime::TavolenProjectContainerSpecificationBuilder>(
            core::BuiltInEnvironmentDefinitionCatalog().definitions(), registryHost);
    parts.engine = std::make_shared<runtime::TavolenSingleContainerEngine>(storage, library);
    parts.runtimeDirectory = storage.directory();
    parts.readinessChecker = std::make_shared<runtime::RuntimeHTTPReadinessChecker>(
        readinessTimeout, readinessRetryDelay);
    parts.lanAddressResolver = runtime::TavolenLANAddressResolver();
    parts.lanForwarder = std::make_shared<runtime::TavolenLANTCPForwarder>();
    parts.registryHost = registryHost;
    return parts;
}

runtime::TavolenDevelopmentRuntime
makeDefaultDevelopmentRuntime(const core::TavolenRuntimePaths &paths,
                              std::optional<uid_t> servedUser)
{
    return runtime::TavolenDevelopmentRuntime(
        defaultDevelopmentRuntimeCollaborators(paths, servedUser));
}

} // namespace tavolen::composition
