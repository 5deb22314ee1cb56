#pragma once

#include "core/Error.h"

namespace tavolen::service {

// The service could not get a mount namespace of its own.
class RuntimeServiceMountNamespaceError : public core::Error
{
public:
    using core::Error::Error;
};

// Moves this process into a mount namespace of its own, where everything the service mounts
// (root file systems, the init file system, the folders it shares with containers) stays: the
// host's mounts still reach it, its own never reach the host, and the kernel honours neither
// set-id bits nor file capabilities of a program that a process of another mount namespace
// reaches in it (through /proc/PID/root, say). The mounts go with the process when it ends.
// Must run before this process starts a thread. Does nothing unless this process is root, who
// alone mounts anything. Throws RuntimeServiceMountNamespaceError.
void enterOwnMountNamespace();

} // namespace tavolen::service
