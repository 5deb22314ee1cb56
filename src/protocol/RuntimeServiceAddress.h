#pragma once

#include "core/TavolenRuntimePaths.h"

#include <QString>

#include <optional>

namespace tavolen::protocol {

// The service's name: its systemd units' and its log's identity.
constexpr const char *runtimeServiceLabel = "com.brelkand.pellwick.runtime-service";

// Where the user's runtime service listens, first match:
//  $TAVOLEN_RUNTIME_SOCKET when set;
//  /run/tavolen-runtime/<uid>.sock when that socket exists (made by the system socket unit
//  tavolen-runtime@<uid>.socket, owned by the user, mode 0600);
//  $XDG_RUNTIME_DIR/tavolen-runtime.sock, the development road;
//  /tmp/tavolen-runtime-<uid>/runtime.sock when XDG_RUNTIME_DIR is unset (the folder is made by
//  the service with mode 0700).
[[nodiscard]] QString runtimeServiceSocketPath();

// The folder of the system socket units' sockets; systemd makes it, nothing else does.
constexpr const char *systemRuntimeServiceSocketFolder = "/run/tavolen-runtime";

// The system socket unit's path for a user, whether or not it exists.
[[nodiscard]] QString systemRuntimeServiceSocketPath(uint userID);

// The runtime directory that the service of the system units uses for a user:
// "Tavolen/Runtime" in ".local/share" below the home folder of the user's account, or nothing
// when the account has no home. A system service cannot see the user's session, so
// XDG_DATA_HOME plays no part; the application checks that its own runtime directory is this one
// before it relies on that service.
[[nodiscard]] std::optional<core::TavolenRuntimePaths> servedUserRuntimePaths(uint userID);

} // namespace tavolen::protocol
