#pragma once

#include <QString>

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

// The system socket unit's path for a user, whether or not it exists.
[[nodiscard]] QString systemRuntimeServiceSocketPath(uint userID);

} // namespace tavolen::protocol
