#pragma once

#include "core/Error.h"

namespace tavolen::core {

// This process could not get a mount namespace of its own.
class OwnMountNamespaceError : public Error
{
public:
    using Error::Error;
};

// Moves this process into a mount namespace of its own, where everything it mounts (the
// service's root file systems, its init file system, the folders it shares with containers; a
// root test's loop mounts) stays: the host's mounts still reach it, its own never reach the host,
// so no mount namespace made elsewhere copies them and holds their loop devices, and the kernel
// honours neither set-id bits nor file capabilities of a program that a process of another mount
// namespace reaches in it (through /proc/PID/root, say). The mounts go with the process when it
// ends. Must run before this process starts a thread: a thread started earlier stays where it
// was. Does nothing unless this process is root, who alone mounts anything. Throws
// OwnMountNamespaceError. Keeps the mount namespace it started in (hostMountNamespace()).
void enterOwnMountNamespace();

// The mount namespace this process was in before enterOwnMountNamespace() (a descriptor open
// for the life of the process, closed on exec), where a program this process runs for a user
// goes, out of reach of what this process mounts; -1 when this process never entered one.
[[nodiscard]] int hostMountNamespace() noexcept;

} // namespace tavolen::core
