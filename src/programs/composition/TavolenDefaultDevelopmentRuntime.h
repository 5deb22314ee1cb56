#pragma once

#include "core/TavolenRuntimePaths.h"
#include "core/TrustedFileSystem.h"
#include "runtime/GivingWay.h"
#include "runtime/TavolenDevelopmentRuntime.h"

#include <memory>
#include <optional>
#include <sys/types.h>

namespace tavolen::composition {

// The engine-backed runtime as the service and the application's log sheet build it, over one
// runtime directory (the product passes TavolenRuntimePaths::applicationDefault()): this
// machine's architecture and kernel, the built-in environments, a new engine over the runtime
// directory's storage and container manager factory with the product's container library, the
// readiness checker at 240 s / 0.2 s, the LAN resolver and a new LAN forwarder. Starts nothing,
// creates no file and reads nothing; every operation reads the registry host from the runtime
// directory's "runtime.json" (the public registry when that names none or cannot be read). The
// runtime directory must belong to `servedUser` (none: this process's user), whose project folders
// the runtime shares into containers. Images are mounted only from `trustedFileSystem` (none:
// that of the home folder of the runtime directory's owner). The container library reports to
// `givingWay` when the host takes back what running containers rest on.
[[nodiscard]] runtime::TavolenDevelopmentRuntime
makeDefaultDevelopmentRuntime(const core::TavolenRuntimePaths &paths,
                              std::optional<uid_t> servedUser = std::nullopt,
                              std::optional<core::TrustedFileSystem> trustedFileSystem
                              = std::nullopt,
                              std::shared_ptr<runtime::GivingWay> givingWay = nullptr);

// The collaborators of that runtime, for a caller that observes some of them.
[[nodiscard]] runtime::TavolenDevelopmentRuntime::Collaborators
defaultDevelopmentRuntimeCollaborators(const core::TavolenRuntimePaths &paths,
                                       std::optional<uid_t> servedUser = std::nullopt,
                                       std::optional<core::TrustedFileSystem> trustedFileSystem
                                       = std::nullopt,
                                       std::shared_ptr<runtime::GivingWay> givingWay = nullptr);

} // namespace tavolen::composition
