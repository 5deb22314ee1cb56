#pragma once

#include "containers/HostNetworkState.h"
#include "core/FileDescriptor.h"

#include <functional>
#include <memory>

class QSocketNotifier;

namespace tavolen::containers {

// The host's IPv4 network as the kernel tells it over a NETLINK_ROUTE socket. read() takes it in
// one go: a dump each of the links, the IPv4 addresses and the IPv4 routes of every table, and
// the name servers from resolv.conf (ContainerResolvConf::systemNameserverAddresses()); nothing
// is run. A watch calls back, in the event loop of the thread that made it, whenever an IPv4
// route or address of the network namespace it was made in changes: once for the messages that
// came together, and once when the kernel dropped some, as something changed then too.
class HostNetworkWatch
{
public:
    // Throws NetworkError (HostUnreadable).
    [[nodiscard]] static HostNetworkState read();

    // Throws NetworkError (HostUnreadable) when the socket cannot be made.
    explicit HostNetworkWatch(std::function<void()> changed);
    ~HostNetworkWatch();
    HostNetworkWatch(const HostNetworkWatch &) = delete;
    HostNetworkWatch &operator=(const HostNetworkWatch &) = delete;

private:
    // Reads what the socket holds, then calls back.
    void drain();

    core::FileDescriptor m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_changed;
};

} // namespace tavolen::containers
