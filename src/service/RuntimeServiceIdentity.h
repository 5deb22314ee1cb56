#pragma once

#include "protocol/RuntimeServiceAddress.h"

namespace tavolen::service {

// The service's label: the identity of its systemd units and of its log.
constexpr const char *runtimeServiceLabel = protocol::runtimeServiceLabel;

// The service program's executable file name; the registration starts the program by it.
constexpr const char *runtimeServiceExecutableName = "tavolen-runtime-service";

} // namespace tavolen::service
