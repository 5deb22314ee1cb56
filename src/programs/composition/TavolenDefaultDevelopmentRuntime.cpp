/*
 * Assembles the collaborators of the engine-backed TavolenDevelopmentRuntime. One container
 * library, made from the optional trusted file system and giving-way options, is shared by the
 * storage and the engine. The storage, captured in the registry host function, supplies the
 * runtime directory and the current registry host. Availability, readiness, LAN address and
 * forwarding parts are added beside these. makeDefaultDevelopmentRuntime only wraps the
 * collaborators into a runtime.
 */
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

using runtime::LinuxContainerLibrary;
using runtime::RegistryHostSource;
using runtime::RuntimeHostSystem;
using runtime::RuntimeHTTPReadinessChecker;
using runtime::TavolenDevelopmentRuntime;
using runtime::TavolenLANAddressResolver;
using runtime::TavolenLANTCPForwarder;
using runtime::TavolenProjectContainerSpecificationBuilder;
using runtime::TavolenRuntimeAvailabilityChecker;
using runtime::TavolenRuntimeResourceChecker;
using runtime::TavolenRuntimeStorage;
using runtime::TavolenSingleContainerEngine;

namespace {

using namespace std::chrono_literals;

// These are handed to the HTTP readiness checker as its timeout and the delay between its tries.
constexpr std::chrono::milliseconds readinessTimeout = 240s;
constexpr std::chrono::milliseconds readinessRetryDelay = 200ms;

} // namespace

TavolenDevelopmentRuntime::Collaborators
defaultDevelopmentRuntimeCollaborators(const core::TavolenRuntimePaths &paths,
                                       std::optional<uid_t> servedUser,
                                       std::optional<core::TrustedFileSystem> trustedFileSystem,
                                       std::shared_ptr<runtime::GivingWay> givingWay)
{
    LinuxContainerLibrary::Options libraryOptions;
    libraryOptions.trustedFileSystem = std::move(trustedFileSystem);
    libraryOptions.givingWay = std::move(givingWay);
    // The storage and the engine below share this one library instance.
    const auto library = std::make_shared<LinuxContainerLibrary>(std::move(libraryOptions));
    const TavolenRuntimeStorage storage(paths, library, servedUser);
    // Every image reference carries the registry host of the moment: a mirror set while the
    // service runs is used from the next operation on.
    const RegistryHostSource registryHost = [storage] { return storage.registryHost(); };

    TavolenDevelopmentRuntime::Collaborators parts;
    parts.id = core::DevelopmentRuntimeID::tavolenRuntime();
    parts.availabilityChecker = std::make_shared<TavolenRuntimeAvailabilityChecker>(
        RuntimeHostSystem::current(), std::make_shared<TavolenRuntimeResourceChecker>(paths));
    // The builder gets the function rather than a fixed host, so each specification reads the
    // registry host when it is built.
    parts.specificationBuilder = std::make_shared<TavolenProjectContainerSpecificationBuilder>(
        core::BuiltInEnvironmentDefinitionCatalog().definitions(), registryHost);
    // The engine gets the same storage and library that the registry host function and runtime
    // directory come from.
    parts.engine = std::make_shared<TavolenSingleContainerEngine>(storage, library);
    parts.runtimeDirectory = storage.directory();
    parts.readinessChecker
        = std::make_shared<RuntimeHTTPReadinessChecker>(readinessTimeout, readinessRetryDelay);
    parts.lanAddressResolver = TavolenLANAddressResolver();
    parts.lanForwarder = std::make_shared<TavolenLANTCPForwarder>();
    // The runtime gets the same host function the specification builder uses, so both see the same
    // mirror.
    parts.registryHost = registryHost;
    return parts;
}

TavolenDevelopmentRuntime
makeDefaultDevelopmentRuntime(const core::TavolenRuntimePaths &paths,
                              std::optional<uid_t> servedUser,
                              std::optional<core::TrustedFileSystem> trustedFileSystem,
                              std::shared_ptr<runtime::GivingWay> givingWay)
{
    // Only wraps the collaborators; the trusted file system and giving-way options go straight to
    // the container library.
    return TavolenDevelopmentRuntime(defaultDevelopmentRuntimeCollaborators(
        paths, servedUser, std::move(trustedFileSystem), std::move(givingWay)));
}

} // namespace tavolen::composition
