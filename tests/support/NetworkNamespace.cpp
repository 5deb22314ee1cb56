/*
 * Gives the calling thread a fresh network namespace. It keeps a descriptor to the thread's
 * current namespace, unshares into a new one and sets the loopback interface up. On a failure
 * after the descriptor is open it closes the descriptor before throwing, first returning to the
 * old namespace once unshare has succeeded; the destructor goes back through the kept descriptor
 * and closes it.
 */
#include "support/NetworkNamespace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavolen::testing {

namespace {

std::runtime_error failure(const char *what)
{
    // The message reads errno, so it must be built before any further system call can change it;
    // the unshare failure path builds it before closing the descriptor.
    return std::runtime_error(std::string("NetworkNamespace: ") + what + ": "
                              + std::strerror(errno));
}

} // namespace

NetworkNamespace::NetworkNamespace()
{
    m_original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_original < 0) {
        throw failure("the current namespace cannot be opened");
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        const std::runtime_error error = failure("unshare");
        ::close(m_original);
        throw error;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0
                    && (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                        ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!up) {
        const std::runtime_error error = failure("loopback cannot be brought up");
        ::setns(m_original, CLONE_NEWNET);
        ::close(m_original);
        throw error;
    }
}

NetworkNamespace::~NetworkNamespace()
{
    ::setns(m_original, CLONE_NEWNET);
    ::close(m_original);
}

} // namespace tavolen::testing
