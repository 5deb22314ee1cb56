#include "core/OwnMountNamespace.h"

#include "core/Error.h"

#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tavolen::core {

namespace {

// Written once, before any thread starts, and open for the life of the process.
int startingNamespace = -1;

} // namespace

void enterOwnMountNamespace()
{
    if (::geteuid() != 0 || startingNamespace >= 0) {
        return;
    }
    const int starting = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (starting < 0) {
        throw OwnMountNamespaceError(
            QStringLiteral("This process cannot keep hold of the host's mount namespace: %1")
                .arg(systemReason(errno)));
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        const int reason = errno;
        ::close(starting);
        throw OwnMountNamespaceError(
            QStringLiteral("This process cannot have a mount namespace of its own: %1")
                .arg(systemReason(reason)));
    }
    startingNamespace = starting;
    // Mounts of the host still arrive; none of this process's leaves.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        throw OwnMountNamespaceError(
            QStringLiteral("This process cannot keep its mounts to itself: %1")
                .arg(systemReason(errno)));
    }
}

int hostMountNamespace() noexcept
{
    return startingNamespace;
}

} // namespace tavolen::core
