/*
 * Gives a root process its own mount namespace and turns its root mount into a recursive slave, so
 * mounts the process makes later stay inside the namespace.
 */
#include "service/RuntimeServiceMountNamespace.h"

#include "core/Error.h"

#include <QString>

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tavolen::service {

void enterOwnMountNamespace()
{
    if (::geteuid() != 0) {
        return;
    }
    // unshare must come first, so that the propagation change on / applies to the new namespace's
    // copy of the mounts.
    if (::unshare(CLONE_NEWNS) != 0) {
        throw RuntimeServiceMountNamespaceError(
            QStringLiteral("The runtime service cannot have a mount namespace of its own: %1")
                .arg(core::systemReason(errno)));
    }
    // Mounts of the host still arrive; none of the service's leaves.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        throw RuntimeServiceMountNamespaceError(
            QStringLiteral("The runtime service cannot keep its mounts to itself: %1")
                .arg(core::systemReason(errno)));
    }
}

} // namespace tavolen::service
