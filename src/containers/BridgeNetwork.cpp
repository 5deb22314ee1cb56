/*
 * Sets up and removes the host bridge the containers share, and plugs each container into it.
 * setUp reads the host's addresses, routes and name servers, and plan picks a subnet that overlaps
 * none of them. setUp then creates or adjusts the bridge in one ip batch, switches on IPv4
 * forwarding and installs a NAT chain and a forwarding chain with iptables-restore. m_subnet is
 * set only once all of that has succeeded, and plugIn and configureInside refuse every address
 * until then. The removal paths read iptables-save first, so they delete only the jumps and chains
 * that exist.
 */
#include "containers/BridgeNetwork.h"

#include "containers/ContainerNetworkNames.h"
#include "containers/ContainerResolvConf.h"
#include "containers/NetworkCommand.h"
#include "containers/NetworkError.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <net/if.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace tavolen::containers {

namespace {

const QString ip = QStringLiteral("ip");

// Where the host's processes may send their traffic without a route of their own: never the
// bridge's to take over.
const Ipv4Subnet linkLocal(0xA9FE0000, 16);

bool interfaceExists(const QString &name)
{
    // if_nametoindex returns 0 when no interface has the name.
    return ::if_nametoindex(name.toLatin1().constData()) != 0;
}

bool isValidBridgeName(const QString &name)
{
    // Linux interface names take at most 15 characters plus the terminating null.
    if (name.isEmpty() || name.size() > 15 || !name.front().isLetterOrNumber()) {
        return false;
    }
    for (const QChar character : name) {
        const char16_t c = character.unicode();
        // Only ASCII letters, digits, '-' and '_' pass. isLetterOrNumber above would accept other
        // scripts, but this loop rejects them.
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')
                             || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

void validateBridgeName(const QString &name)
{
    if (!isValidBridgeName(name)) {
        throw NetworkError(NetworkError::Case::InvalidConfiguration,
                           QStringLiteral("\"%1\" cannot name the container bridge: use 1 to 15 "
                                          "letters, digits, \"-\" or \"_\".")
                               .arg(name));
    }
}

// A bridge takes the lowest MAC address of its ports unless it has one of its own, and a
// changing gateway MAC leaves stale entries in the containers' ARP caches: give it a fixed,
// locally administered one derived from its name.
MacAddress bridgeMacAddress(const QString &bridgeName)
{
    // The prefixed name is hashed byte by byte, xor then multiply, so one name always gives the
    // same MAC across restarts.
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : QByteArray("bridge:") + bridgeName.toUtf8()) {
        hash ^= static_cast<quint8>(byte);
        hash *= 0x100000001b3ULL;
    }
    MacAddress::Bytes bytes{};
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // With six bytes, the shifts 40, 32, ... 0 take the hash's low 48 bits, highest byte
        // first.
        bytes[index] = static_cast<std::uint8_t>(hash >> (40 - 8 * index));
    }
    // Clears the multicast bit and sets the locally administered bit of the first byte. Example:
    // 0x47 becomes 0x44, then 0x46.
    bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0xFC) | 0x02);
    return MacAddress(bytes);
}

QString addressText(const HostNetworkState::InterfaceAddress &address)
{
    return formatIpv4Address(address.address) + QLatin1Char('/')
           + QString::number(address.prefixLength);
}

QByteArray batch(const QStringList &lines)
{
    // The trailing newline ends the last command as well as the others.
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

// Runs `ip arguments` to remove something; a failure counts as done when `gone` says that what
// it removes is gone by then (another hand, or the kernel, removed it first).
QCoro::Task<void> removeUnlessGone(std::shared_ptr<core::CommandRunning> runner,
                                   QStringList arguments,
                                   std::function<bool()> gone)
{
    // The error is kept past the try block, so gone() is asked only after a failure and the
    // original exception can be rethrown unchanged.
    std::exception_ptr failure;
    try {
        co_await runNetworkCommand(std::move(runner), ip, std::move(arguments));
    } catch (const NetworkCommandError &) {
        failure = std::current_exception();
    }
    if (failure && !gone()) {
        std::rethrow_exception(failure);
    }
}

// The chains of `chain` that exist in each table of an iptables-save dump, and whether the
// built-in chain already jumps to it.
struct FirewallState
{
    bool natChain = false;
    bool filterChain = false;
    int natJumps = 0;
    int filterJumps = 0;
};

FirewallState parseFirewall(const QByteArray &dump, const QString &chain)
{
    FirewallState state;
    QByteArray table;
    // A chain is declared as ":NAME policy [counters]". The trailing space stops TAVOLEN-br0 from
    // matching a declaration of TAVOLEN-br0x.
    const QByteArray declaration = ':' + chain.toLatin1() + ' ';
    const QByteArray natJump = "-A POSTROUTING -j " + chain.toLatin1();
    const QByteArray filterJump = "-A FORWARD -j " + chain.toLatin1();
    for (const QByteArray &rawLine : dump.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        // A line starting with "*" opens a table section; the lines after it belong to that table
        // until the next one.
        if (line.startsWith('*')) {
            table = line.mid(1);
        } else if (table == "nat") {
            state.natChain = state.natChain || line.startsWith(declaration);
            // Exact jump lines are counted, duplicates included, so removal can delete every one
            // of them.
            state.natJumps += line == natJump ? 1 : 0;
        } else if (table == "filter") {
            state.filterChain = state.filterChain || line.startsWith(declaration);
            state.filterJumps += line == filterJump ? 1 : 0;
        }
    }
    return state;
}

// A range the host reaches, and what it is for a message.
struct Occupied
{
    Ipv4Subnet range;
    QString description;
};

// What the host already reaches, apart from through the bridge `bridgeName` itself: every route
// but the default one, every address of another interface and its network, every name server it
// asks, and the link-local range.
QList<Occupied> occupiedBy(const HostNetworkState &state, const QString &bridgeName)
{
    // The link-local range always counts as occupied, even with no route or address in it.
    QList<Occupied> occupied{
        {linkLocal, QStringLiteral("link-local range %1").arg(linkLocal.toString())}};
    for (const HostNetworkState::Route &route : state.routes) {
        // The default route has prefix 0 and would overlap every subnet, so it is left out.
        if (route.device != bridgeName && route.destination.prefixLength() > 0) {
            occupied.append({route.destination, QStringLiteral("route ") + route.toString()});
        }
    }
    for (const HostNetworkState::Interface &interface : state.interfaces) {
        if (interface.name == bridgeName) {
            continue;
        }
        for (const HostNetworkState::InterfaceAddress &address : interface.addresses) {
            const QString description
                = QStringLiteral("address %1 of %2").arg(addressText(address), interface.name);
            // The address alone as a /32, and then its whole network, so a subnet touching either
            // is refused.
            occupied.append({Ipv4Subnet(address.address, 32), description});
            if (address.prefixLength > 0) {
                occupied.append({Ipv4Subnet(address.address, address.prefixLength), description});
            }
        }
    }
    for (const quint32 resolver : state.resolvers) {
        occupied.append({Ipv4Subnet(resolver, 32),
                         QStringLiteral("name server %1").arg(formatIpv4Address(resolver))});
    }
    return occupied;
}

std::optional<QString> firstOverlap(const QList<Occupied> &occupied, const Ipv4Subnet &subnet)
{
    const auto found
        = std::find_if(occupied.cbegin(), occupied.cend(), [&subnet](const Occupied &used) {
              // The first match in list order is named, so the link-local range is reported ahead
              // of any route or address.
              return used.range.overlaps(subnet);
          });
    if (found == occupied.cend()) {
        return std::nullopt;
    }
    return found->description;
}

} // namespace

std::optional<QString> BridgeNetwork::collision(const HostNetworkState &state,
                                                const QString &bridgeName,
                                                const Ipv4Subnet &subnet)
{
    // Uses the same occupied list as plan, so a subnet this accepts is one plan would treat as
    // free.
    return firstOverlap(occupiedBy(state, bridgeName), subnet);
}

QList<Ipv4Subnet> BridgeNetwork::defaultCandidateSubnets()
{
    QList<Ipv4Subnet> candidates;
    for (quint32 third = 0; third < 16; ++third) {
        candidates.append(Ipv4Subnet((10U << 24) | (213U << 16) | (third << 8), 24));
    }
    for (quint32 third = 0; third < 16; ++third) {
        candidates.append(Ipv4Subnet((172U << 24) | (29U << 16) | (third << 8), 24));
    }
    for (quint32 third = 213; third <= 220; ++third) {
        candidates.append(Ipv4Subnet((192U << 24) | (168U << 16) | (third << 8), 24));
    }
    return candidates;
}

BridgeNetwork::Plan BridgeNetwork::plan(const HostNetworkState &state,
                                        const Configuration &configuration)
{
    const QString &bridgeName = configuration.bridgeName;
    validateBridgeName(bridgeName);
    // The same /8 to /30 bounds that AddressLeases enforces for the subnet it is given.
    const auto usable = [](const Ipv4Subnet &subnet) {
        return subnet.prefixLength() >= 8 && subnet.prefixLength() <= 30;
    };
    const QList<Occupied> occupied = occupiedBy(state, bridgeName);
    const auto isFree
        = [&occupied](const Ipv4Subnet &subnet) { return !firstOverlap(occupied, subnet); };
    // A network chosen here is one of the candidates and free; nothing read from elsewhere
    // (a recorded network, an existing bridge's address) adds to that list.
    const auto isFreeCandidate = [&](const Ipv4Subnet &subnet) {
        return usable(subnet) && configuration.candidateSubnets.contains(subnet) && isFree(subnet);
    };

    // An existing interface of another kind is refused, never taken over.
    const HostNetworkState::Interface *bridge = state.findInterface(bridgeName);
    std::optional<Ipv4Subnet> bridgeSubnet;
    if (bridge) {
        if (bridge->kind != QLatin1String("bridge")) {
            throw NetworkError(NetworkError::Case::NotABridge,
                               QStringLiteral("The network interface %1 exists and is not a "
                                              "bridge.")
                                   .arg(bridgeName));
        }
        for (const HostNetworkState::InterfaceAddress &address : bridge->addresses) {
            const Ipv4Subnet network(address.address, address.prefixLength);
            if (usable(network) && network.base() + 1 == address.address) {
                bridgeSubnet = network;
                break;
            }
        }
    }

    Plan chosen;
    // Choice order: a fixed subnet, then the existing bridge's network, then the preferred one,
    // then the first free candidate.
    if (configuration.fixedSubnet) {
        const Ipv4Subnet &fixed = *configuration.fixedSubnet;
        if (!usable(fixed)) {
            throw NetworkError(NetworkError::Case::InvalidConfiguration,
                               QStringLiteral("The container network %1 is not between /8 and "
                                              "/30.")
                                   .arg(fixed.toString()));
        }
        // A fixed subnet need not be a candidate, but it must still overlap nothing the host uses.
        if (!isFree(fixed)) {
            throw NetworkError(NetworkError::Case::SubnetCollides,
                               QStringLiteral("The container network %1 collides with a network "
                                              "this computer already uses.")
                                   .arg(fixed.toString()));
        }
        chosen.subnet = fixed;
    } else if (bridgeSubnet && isFreeCandidate(*bridgeSubnet)) {
        chosen.subnet = *bridgeSubnet;
    } else if (configuration.preferredSubnet && isFreeCandidate(*configuration.preferredSubnet)) {
        chosen.subnet = *configuration.preferredSubnet;
    } else {
        const auto free = std::find_if(configuration.candidateSubnets.cbegin(),
                                       configuration.candidateSubnets.cend(),
                                       isFreeCandidate);
        if (free == configuration.candidateSubnets.cend()) {
            throw NetworkError(NetworkError::Case::NoFreeSubnet,
                               QStringLiteral("No free private network is left for the "
                                              "container bridge %1.")
                                   .arg(bridgeName));
        }
        chosen.subnet = *free;
    }
    // An existing bridge is kept and reconfigured, never recreated.
    chosen.createBridge = bridge == nullptr;
    // Exactly the gateway address, nothing else: an adopted bridge may carry stray ones.
    chosen.assignAddress = !bridge || bridgeSubnet != chosen.subnet
                           || bridge->addresses
                                  != QList<HostNetworkState::InterfaceAddress>{
                                      {chosen.subnet.base() + 1, chosen.subnet.prefixLength()}};
    return chosen;
}

BridgeNetwork::BridgeNetwork(std::shared_ptr<core::CommandRunning> commandRunner)
    : BridgeNetwork(std::move(commandRunner), Configuration())
{}

BridgeNetwork::BridgeNetwork(std::shared_ptr<core::CommandRunning> commandRunner,
                             Configuration configuration)
    : m_commandRunner(std::move(commandRunner))
    , m_configuration(std::move(configuration))
{
    // The name goes into `ip` and `iptables-restore` input lines.
    validateBridgeName(m_configuration.bridgeName);
}

QString BridgeNetwork::chainName() const
{
    return QStringLiteral("TAVOLEN-") + m_configuration.bridgeName;
}

QCoro::Task<HostNetworkState>
BridgeNetwork::readHostNetwork(std::shared_ptr<core::CommandRunning> commandRunner)
{
    const QStringList addressArguments{QStringLiteral("-json"),
                                       QStringLiteral("-details"),
                                       QStringLiteral("address"),
                                       QStringLiteral("show")};
    const QByteArray addresses = co_await runNetworkCommand(commandRunner, ip, addressArguments);
    const QStringList routeArguments{QStringLiteral("-json"),
                                     QStringLiteral("-4"),
                                     QStringLiteral("route"),
                                     QStringLiteral("show"),
                                     QStringLiteral("table"),
                                     QStringLiteral("all")};
    const QByteArray routes = co_await runNetworkCommand(commandRunner, ip, routeArguments);
    // Both outputs are read before parsing, so addresses and routes come from two consecutive
    // commands.
    HostNetworkState state = HostNetworkState::fromIpJson(addresses, routes);
    // Name servers are added, so a subnet covering one of them counts as occupied.
    state.resolvers = ContainerResolvConf::systemNameserverAddresses();
    co_return state;
}

QCoro::Task<Ipv4Subnet> BridgeNetwork::setUp()
{
    // This one reading feeds both the plan and the list of addresses deleted below.
    const HostNetworkState state = co_await readHostNetwork(m_commandRunner);
    const Plan chosen = plan(state, m_configuration);
    const QString bridge = m_configuration.bridgeName;

    QStringList lines;
    if (chosen.createBridge) {
        lines << QStringLiteral("link add %1 type bridge").arg(bridge);
    }
    // The fixed MAC is set on every setUp, on an adopted bridge too.
    lines << QStringLiteral("link set %1 address %2")
                 .arg(bridge, bridgeMacAddress(bridge).toString());
    if (chosen.assignAddress) {
        if (const HostNetworkState::Interface *existing = state.findInterface(bridge)) {
            // Every current address goes before the gateway is added, so the bridge ends up with
            // only that one.
            for (const HostNetworkState::InterfaceAddress &address : existing->addresses) {
                lines << QStringLiteral("address del %1 dev %2").arg(addressText(address), bridge);
            }
        }
        lines << QStringLiteral("address add %1/%2 dev %3")
                     .arg(chosen.subnet.gateway().toString())
                     .arg(chosen.subnet.prefixLength())
                     .arg(bridge);
    }
    lines << QStringLiteral("link set %1 up").arg(bridge);
    const QStringList batchArguments{QStringLiteral("-batch"), QStringLiteral("-")};
    // All link and address changes go to a single ip run that reads them from standard input.
    co_await runNetworkCommand(m_commandRunner, ip, batchArguments, batch(lines));

    // /proc/sys/net belongs to the namespace of the thread that opens it: this one's.
    QFile forwarding(m_configuration.forwardingSwitch);
    // Both bytes must be written in one unbuffered write; a short write counts as a failure.
    if (!forwarding.open(QIODevice::WriteOnly | QIODevice::Unbuffered)
        || forwarding.write("1\n") != 2) {
        throw NetworkError(NetworkError::Case::ForwardingFailed,
                           QStringLiteral("IPv4 forwarding could not be switched on: %1")
                               .arg(forwarding.errorString()));
    }
    forwarding.close();

    // m_subnet is assigned only after every step has succeeded.
    co_await installFirewallRules(chosen.subnet);
    m_subnet = chosen.subnet;
    co_return chosen.subnet;
}

QCoro::Task<void> BridgeNetwork::installFirewallRules(Ipv4Subnet subnet)
{
    const QString chain = chainName();
    const QString bridge = m_configuration.bridgeName;
    const QStringList noArguments;
    const QByteArray dump
        = co_await runNetworkCommand(m_commandRunner, QStringLiteral("iptables-save"), noArguments);
    const FirewallState state = parseFirewall(dump, chain);

    // Declaring a chain in a --noflush restore creates it or empties it; the rules follow, so
    // a changed network leaves no rule for the old one behind. One restore is one transaction.
    QStringList lines;
    // MASQUERADE rewrites traffic from the subnet leaving by any interface other than the bridge.
    // The chain declaration first empties the chain of earlier rules.
    lines << QStringLiteral("*nat") << QStringLiteral(":%1 - [0:0]").arg(chain)
          << QStringLiteral("-A %1 -s %2 ! -o %3 -j MASQUERADE")
                 .arg(chain, subnet.toString(), bridge);
    // The jump is added only when none exists, so repeated setUp calls do not stack jumps.
    if (state.natJumps == 0) {
        lines << QStringLiteral("-A POSTROUTING -j %1").arg(chain);
    }
    // The filter chain accepts everything arriving from the bridge, and toward the bridge only
    // replies to connections already known.
    lines << QStringLiteral("COMMIT") << QStringLiteral("*filter")
          << QStringLiteral(":%1 - [0:0]").arg(chain)
          << QStringLiteral("-A %1 -i %2 -j ACCEPT").arg(chain, bridge)
          << QStringLiteral("-A %1 -o %2 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT")
                 .arg(chain, bridge);
    if (state.filterJumps == 0) {
        // First, ahead of a DROP policy's rules that other software appends.
        lines << QStringLiteral("-I FORWARD -j %1").arg(chain);
    }
    lines << QStringLiteral("COMMIT");
    // -w waits for the iptables lock instead of failing; --noflush keeps every other rule in the
    // tables.
    const QStringList restoreArguments{QStringLiteral("-w"), QStringLiteral("--noflush")};
    co_await runNetworkCommand(
        m_commandRunner, QStringLiteral("iptables-restore"), restoreArguments, batch(lines));
}

QCoro::Task<void> BridgeNetwork::removeFirewallRules()
{
    const QString chain = chainName();
    const QStringList noArguments;
    const QByteArray dump
        = co_await runNetworkCommand(m_commandRunner, QStringLiteral("iptables-save"), noArguments);
    const FirewallState state = parseFirewall(dump, chain);
    QStringList lines;
    // A table section is written only when something of ours exists there. Every jump is deleted
    // before the chain is flushed and deleted, because iptables will not delete a chain that
    // something still jumps to.
    if (state.natChain || state.natJumps > 0) {
        lines << QStringLiteral("*nat");
        for (int jump = 0; jump < state.natJumps; ++jump) {
            lines << QStringLiteral("-D POSTROUTING -j %1").arg(chain);
        }
        if (state.natChain) {
            lines << QStringLiteral("-F %1").arg(chain) << QStringLiteral("-X %1").arg(chain);
        }
        lines << QStringLiteral("COMMIT");
    }
    if (state.filterChain || state.filterJumps > 0) {
        lines << QStringLiteral("*filter");
        for (int jump = 0; jump < state.filterJumps; ++jump) {
            lines << QStringLiteral("-D FORWARD -j %1").arg(chain);
        }
        if (state.filterChain) {
            lines << QStringLiteral("-F %1").arg(chain) << QStringLiteral("-X %1").arg(chain);
        }
        lines << QStringLiteral("COMMIT");
    }
    // With nothing to remove, no command runs at all.
    if (!lines.isEmpty()) {
        const QStringList restoreArguments{QStringLiteral("-w"), QStringLiteral("--noflush")};
        co_await runNetworkCommand(
            m_commandRunner, QStringLiteral("iptables-restore"), restoreArguments, batch(lines));
    }
}

QCoro::Task<void> BridgeNetwork::withdraw()
{
    const QString bridge = m_configuration.bridgeName;
    // Only the addresses go; the bridge itself stays.
    if (interfaceExists(bridge)) {
        const QStringList arguments{QStringLiteral("-4"),
                                    QStringLiteral("address"),
                                    QStringLiteral("flush"),
                                    QStringLiteral("dev"),
                                    bridge};
        co_await runNetworkCommand(m_commandRunner, ip, arguments);
    }
    // The subnet is forgotten before the rules go, so even if removing them fails, checkedSubnet
    // refuses new containers.
    m_subnet.reset();
    co_await removeFirewallRules();
}

QCoro::Task<void> BridgeNetwork::tearDown()
{
    // Rules first, so no jump is left pointing at a chain for a deleted bridge.
    co_await removeFirewallRules();
    const QString bridge = m_configuration.bridgeName;
    if (interfaceExists(bridge)) {
        // Only ever a bridge: a configured name may be taken by another kind of interface.
        const HostNetworkState state = co_await readHostNetwork(m_commandRunner);
        const HostNetworkState::Interface *existing = state.findInterface(bridge);
        // The state is read again just before deletion, so an interface of another kind that took
        // the name is left alone.
        if (existing && existing->kind == QLatin1String("bridge")) {
            const QStringList arguments{QStringLiteral("link"), QStringLiteral("delete"), bridge};
            co_await runNetworkCommand(m_commandRunner, ip, arguments);
        }
    }
    m_subnet.reset();
}

QCoro::Task<void>
BridgeNetwork::attach(QString containerId, MacAddress macAddress, QHostAddress address)
{
    // The namespace and its eth0 must exist before addresses and routes can be set inside it.
    co_await plugIn(containerId, macAddress, address);
    co_await configureInside(containerId, address);
}

QCoro::Task<void>
BridgeNetwork::plugIn(QString containerId, MacAddress macAddress, QHostAddress address)
{
    const ContainerNetworkNames names = ContainerNetworkNames::of(containerId);
    // The address is checked before any command runs; the subnet itself is needed only in
    // configureInside.
    checkedSubnet(address);
    // A multicast or all-zero MAC cannot be given to an interface.
    if (!macAddress.isUnicast() || macAddress.isZero()) {
        throw NetworkError(NetworkError::Case::InvalidMacAddress,
                           QStringLiteral("The MAC address %1 cannot be given to a network "
                                          "interface: it is not a unicast address.")
                               .arg(macAddress.toString()));
    }
    // Leftovers from an earlier attach are removed first, because "netns add" or "link add" would
    // fail on names already taken.
    if (QFileInfo::exists(names.namespacePath) || interfaceExists(names.hostInterface)) {
        co_await detach(containerId);
    }

    const QStringList lines{
        QStringLiteral("netns add %1").arg(names.namespaceName),
        // The peer is born inside the namespace, so no interface named eth0 ever appears here.
        QStringLiteral("link add %1 type veth peer name %2 address %3 netns %4")
            .arg(names.hostInterface,
                 QString::fromLatin1(ContainerNetworkNames::containerInterface),
                 macAddress.toString(),
                 names.namespaceName),
        QStringLiteral("link set %1 master %2 up").arg(names.hostInterface, bridgeName()),
    };
    const QStringList arguments{QStringLiteral("-batch"), QStringLiteral("-")};
    // On failure the half-built namespace and veth pair are detached before the error is rethrown.
    co_await runOrDetach(containerId, arguments, lines);
}

QCoro::Task<void> BridgeNetwork::configureInside(QString containerId, QHostAddress address)
{
    const ContainerNetworkNames names = ContainerNetworkNames::of(containerId);
    const Ipv4Subnet subnet = checkedSubnet(address);
    const QString containerInterface
        = QString::fromLatin1(ContainerNetworkNames::containerInterface);
    // These commands run inside the container's namespace through -netns. The default route points
    // at the bridge's gateway address.
    const QStringList lines{
        QStringLiteral("link set lo up"),
        QStringLiteral("address add %1/%2 dev %3")
            .arg(address.toString())
            .arg(subnet.prefixLength())
            .arg(containerInterface),
        QStringLiteral("link set %1 up").arg(containerInterface),
        QStringLiteral("route add default via %1").arg(subnet.gateway().toString()),
    };
    const QStringList arguments{QStringLiteral("-netns"),
                                names.namespaceName,
                                QStringLiteral("-batch"),
                                QStringLiteral("-")};
    co_await runOrDetach(containerId, arguments, lines);
}

Ipv4Subnet BridgeNetwork::checkedSubnet(const QHostAddress &address) const
{
    // Also reached after withdraw or tearDown, which reset the subnet.
    if (!m_subnet) {
        throw NetworkError(NetworkError::Case::NotSetUp,
                           QStringLiteral("The container network is not set up."));
    }
    if (!m_subnet->isContainerAddress(address)) {
        throw NetworkError(NetworkError::Case::AddressOutsideSubnet,
                           QStringLiteral("%1 is not a container address of the network %2.")
                               .arg(address.toString(), m_subnet->toString()));
    }
    return *m_subnet;
}

QCoro::Task<void>
BridgeNetwork::runOrDetach(QString containerId, QStringList arguments, QStringList lines)
{
    // Kept outside the catch block, because detach must be awaited and co_await cannot appear
    // inside a handler.
    std::exception_ptr failure;
    try {
        co_await runNetworkCommand(m_commandRunner, ip, arguments, batch(lines));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await detach(containerId);
        } catch (const std::exception &) {
            // The first failure is the one worth reporting.
        }
        // Whatever detach threw is dropped; the caller sees the original failure.
        std::rethrow_exception(failure);
    }
}

void BridgeNetwork::allowUnprivilegedPorts(const QString &containerId)
{
    const QString namespacePath = ContainerNetworkNames::of(containerId).namespacePath;
    // The setting belongs to the namespace of the thread that opens it: a thread of its own
    // enters the namespace and ends with it.
    int error = 0;
    // The lambda captures by reference, and join below waits for it, so namespacePath and error
    // outlive the thread.
    std::thread worker([&namespacePath, &error] {
        const core::FileDescriptor space(
            ::open(QFile::encodeName(namespacePath).constData(), O_RDONLY | O_CLOEXEC));
        // setns changes only the worker thread's namespace; the worker ends right after, so the
        // calling thread never leaves its own.
        if (!space.valid() || ::setns(space.get(), CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        const core::FileDescriptor setting(
            ::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_WRONLY | O_CLOEXEC));
        if (!setting.valid() || ::write(setting.get(), "0\n", 2) != 2) {
            // When the write fails without setting errno, as with a short write, EIO is reported
            // instead.
            error = errno != 0 ? errno : EIO;
        }
    });
    worker.join();
    if (error != 0) {
        throw core::FileError(namespacePath,
                              QStringLiteral("Ports below 1024 cannot be opened to the "
                                             "container's users: %1")
                                  .arg(core::systemReason(error)));
    }
}

QCoro::Task<void> BridgeNetwork::detach(QString containerId)
{
    // Each removal is a separate ip run, so a failure to delete the link does not skip deleting
    // the namespace.
    const ContainerNetworkNames names = ContainerNetworkNames::of(containerId);
    // Each removal runs on its own, as one failed line would end a batch. The kernel removes
    // the veth pair with the container's namespace when its last process ends, so the link can
    // go between the look here and the deletion: gone by then, it counts as removed.
    if (interfaceExists(names.hostInterface)) {
        // Deleting one end of a veth pair deletes both.
        const QString link = names.hostInterface;
        const QStringList arguments{QStringLiteral("link"), QStringLiteral("delete"), link};
        const std::function<bool()> gone = [link] { return !interfaceExists(link); };
        co_await removeUnlessGone(m_commandRunner, arguments, gone);
    }
    // Checked on its own, since the namespace can outlive its veth pair.
    if (QFileInfo::exists(names.namespacePath)) {
        const QString path = names.namespacePath;
        const QStringList arguments{
            QStringLiteral("netns"), QStringLiteral("delete"), names.namespaceName};
        const std::function<bool()> gone = [path] { return !QFileInfo::exists(path); };
        co_await removeUnlessGone(m_commandRunner, arguments, gone);
    }
}

} // namespace tavolen::containers
