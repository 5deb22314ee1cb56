#include "core/OwnMountNamespace.h"

#include "core/Error.h"

#include <QString>

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tavolen::core {

void enterOwnMountNamespace()
{
    if (::geteuid() != 0) {
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        throw OwnMountNamespaceError(
            QStringLiteral("This process cannot have a mount namespace of its own: %1")
                .arg(systemReason(errno)));
    }
    // Mounts of the host still arrive; none of this process's leaves.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        throw OwnMountNamespaceError(
            QStringLiteral("This process cannot keep its mounts to itself: %1")
                .arg(systemReason(errno)));
    }
}

} // namespace tavolen::core
