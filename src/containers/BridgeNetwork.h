#pragma once

#include "containers/HostNetworkState.h"
#include "containers/Ipv4Subnet.h"
#include "containers/MacAddress.h"
#include "core/CommandRunning.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavolen::containers {

// The network containers live on: one Linux bridge with a private IPv4 network, of the
// service's own candidates, that collides with nothing the host reaches otherwise, the host at
// .1, IPv4 forwarding on and NAT (MASQUERADE) for traffic from the network that leaves the host.
// Each attached container gets a network namespace at /run/netns/<container id> (runc joins it by
// path) holding eth0, the container end of a veth pair whose host end is a port of the bridge.
//
// Works through `ip` and `iptables-save`/`iptables-restore` (root only), run by the command
// runner it is given. Setting up is
// idempotent: an existing bridge of this name keeps its network, and the firewall rules live in
// a chain of their own ("TAVOLEN-<bridge>") in the filter and nat tables, replaced whole on
// every setUp(). IPv4 forwarding, once switched on, is left on at tearDown(): other software on
// the host may rely on it by then.
//
// An owner object: used from one thread, and it must outlive the tasks it returns.
class BridgeNetwork
{
public:
    struct Configuration
    {
        // At most 15 characters. Several services on one host need different names.
        QString bridgeName = QStringLiteral("tavolen0");
        // Use exactly this network; setUp() fails when it collides with a route of the host.
        std::optional<Ipv4Subnet> fixedSubnet;
        // The network used last time (AddressLeases::recordedSubnet()), kept while it is a free
        // candidate.
        std::optional<Ipv4Subnet> preferredSubnet;
        // The only networks the bridge takes without a fixed one, tried in order.
        QList<Ipv4Subnet> candidateSubnets = defaultCandidateSubnets();
        // The switch of IPv4 forwarding of the namespace setUp() runs in.
        QString forwardingSwitch = QStringLiteral("/proc/sys/net/ipv4/ip_forward");
    };

    // What setUp() does, decided from the host's state alone.
    struct Plan
    {
        Ipv4Subnet subnet;
        bool createBridge = false;
        bool assignAddress = false; // replace the bridge's addresses with the gateway

        friend bool operator==(const Plan &, const Plan &) = default;
    };

    // Private /24 networks that common software rarely uses: 10.213.0-15, 172.29.0-15 and
    // 192.168.213-220, in that order.
    [[nodiscard]] static QList<Ipv4Subnet> defaultCandidateSubnets();

    // The first that applies: the fixed subnet; the subnet of an existing bridge whose address
    // is the network's .1; the preferred subnet; the first candidate; each of the last three
    // only when it is a free candidate. A network is free when it overlaps no route of the host
    // but the default one (a VPN's 0.0.0.0/1 halves count), no address or network of another
    // interface, no name server the host asks and not the link-local 169.254.0.0/16: the
    // bridge's route must never take over traffic the host sends elsewhere. Throws NetworkError
    // (InvalidConfiguration, NotABridge, SubnetCollides, NoFreeSubnet).
    [[nodiscard]] static Plan plan(const HostNetworkState &state,
                                   const Configuration &configuration);
    // What of the host's, apart from the bridge `bridgeName` itself, `subnet` overlaps, for a
    // message: "route 172.29.0.0/16 via 192.0.2.1 dev wg0", "address 10.213.0.7/24 of eth0",
    // "name server 10.213.0.53" or "link-local range 169.254.0.0/16". None when plan() would
    // count `subnet` as free.
    [[nodiscard]] static std::optional<QString>
    collision(const HostNetworkState &state, const QString &bridgeName, const Ipv4Subnet &subnet);

    explicit BridgeNetwork(std::shared_ptr<core::CommandRunning> commandRunner);
    // Throws NetworkError (InvalidConfiguration) for a bridge name the kernel would refuse.
    BridgeNetwork(std::shared_ptr<core::CommandRunning> commandRunner, Configuration configuration);

    [[nodiscard]] const QString &bridgeName() const noexcept { return m_configuration.bridgeName; }
    // The bridge's network once setUp() succeeded.
    [[nodiscard]] std::optional<Ipv4Subnet> subnet() const { return m_subnet; }

    // Creates or adopts the bridge, switches on forwarding and installs the NAT rules; returns
    // the network. Safe to call again.
    QCoro::Task<Ipv4Subnet> setUp();

    // Removes the firewall rules and the bridge (an interface of that name that is no bridge
    // stays). Containers should be detached first.
    QCoro::Task<void> tearDown();

    // Gives the network back to the host while containers may still be on it: the bridge's
    // IPv4 addresses go first, so that its route for the network goes with them and the host's
    // own routes take that traffic at once; then the firewall rules. The bridge and its ports
    // stay; the network counts as not set up until setUp() chooses one again.
    QCoro::Task<void> withdraw();

    // Gives the container its namespace and eth0 with `macAddress` and `address` (a host
    // address of the bridge's network), lo up and a default route via the bridge. Leftovers of
    // an earlier attach of the same container are removed first; a failure removes what this
    // attach made. Needs setUp() (NetworkError NotSetUp).
    QCoro::Task<void> attach(QString containerId, MacAddress macAddress, QHostAddress address);

    // attach() in its two steps, for a caller that can use the namespace before its inside is
    // set up: plugIn() makes the namespace and the veth pair on the bridge, configureInside()
    // then gives eth0 its address, brings it and lo up and adds the default route. Each removes
    // what the attach made when it fails; the checks and errors are attach()'s.
    QCoro::Task<void> plugIn(QString containerId, MacAddress macAddress, QHostAddress address);
    QCoro::Task<void> configureInside(QString containerId, QHostAddress address);

    // Lets every user of the container's namespace (made by plugIn()) bind ports from 0 on, so
    // that a container's root in a user namespace of its own serves ports 80 and 443. Blocks
    // briefly. Throws core::FileError naming the namespace.
    static void allowUnprivilegedPorts(const QString &containerId);

    // Removes the container's veth pair and namespace; nothing happens when there are none, and
    // what is gone by the time it is removed counts as removed. Any other failure is thrown.
    QCoro::Task<void> detach(QString containerId);

    // Reads the host's interfaces and routes through `ip`, and its name servers from
    // resolv.conf (ContainerResolvConf::systemNameserverAddresses()).
    [[nodiscard]] static QCoro::Task<HostNetworkState>
    readHostNetwork(std::shared_ptr<core::CommandRunning> commandRunner);

private:
    [[nodiscard]] QString chainName() const;
    QCoro::Task<void> installFirewallRules(Ipv4Subnet subnet);
    QCoro::Task<void> removeFirewallRules();
    // The network, when `address` is a container address of it; else NetworkError.
    Ipv4Subnet checkedSubnet(const QHostAddress &address) const;
    // Runs one batch of ip commands; when it fails, detaches the container and rethrows.
    QCoro::Task<void> runOrDetach(QString containerId, QStringList arguments, QStringList lines);

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    Configuration m_configuration;
    std::optional<Ipv4Subnet> m_subnet;
};

} // namespace tavolen::containers
