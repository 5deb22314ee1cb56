/*
 * Checks the decisions BridgeNetwork makes without running commands. These are plan() choosing the
 * bridge subnet, collision() naming what overlaps it, name checks in the constructor, and
 * HostNetworkState::fromIpJson. States are built from text addresses, starting from laptop() and
 * adding routes, interfaces and resolvers by value, so each case owns its copy. Plan cases form a
 * table run by one parameterised test. A case with an expected Plan compares its subnet and both
 * flags; a case without one expects plan() to throw a NetworkError of the listed case.
 */
#include "containers/BridgeNetwork.h"
#include "containers/NetworkError.h"

#include "support/FakeCommandRunner.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavolen::containers {

namespace {

// Inputs are literals, so in debug builds a parse failure trips the assertion as a mistake in the
// table.
Ipv4Subnet subnet(const char *text)
{
    const auto parsed = Ipv4Subnet::parse(QString::fromLatin1(text));
    Q_ASSERT(parsed);
    return *parsed;
}

HostNetworkState::Route route(const char *destination, const char *device)
{
    return {subnet(destination), QString::fromLatin1(device)};
}

HostNetworkState::Interface
interface(const char *name, const char *kind, const char *address = nullptr, int prefixLength = 24)
{
    // Kind is empty for ordinary interfaces. With no address given, the interface gets none.
    HostNetworkState::Interface result{QString::fromLatin1(name), QString::fromLatin1(kind), {}};
    if (address) {
        result.addresses.append({*parseIpv4Address(QString::fromLatin1(address)), prefixLength});
    }
    return result;
}

// A laptop on a home network, with the loopback routes `ip route show table all` lists.
HostNetworkState laptop()
{
    HostNetworkState state;
    state.interfaces
        = {interface("lo", "", "127.0.0.1", 8), interface("wlan0", "", "192.168.1.20", 24)};
    state.routes = {route("0.0.0.0/0", "wlan0"),
                    route("192.168.1.0/24", "wlan0"),
                    route("127.0.0.0/8", "lo"),
                    route("127.0.0.1", "lo"),
                    route("192.168.1.20", "wlan0")};
    state.resolvers = {*parseIpv4Address(u"192.168.1.1")};
    return state;
}

struct PlanCase
{
    const char *name;
    HostNetworkState state;
    BridgeNetwork::Configuration configuration;
    std::optional<BridgeNetwork::Plan> expected; // absent: fails with `error`
    // Read only when expected is absent.
    NetworkError::Case error = NetworkError::Case::NoFreeSubnet;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const PlanCase &value, std::ostream *out)
{
    *out << value.name;
}

BridgeNetwork::Plan newBridge(const char *text)
{
    // Both flags are true: a new bridge is created and then given its gateway address.
    return {subnet(text), true, true};
}

// The state is taken by value and extended, so laptop() results used by other cases stay
// unchanged.
HostNetworkState with(HostNetworkState state,
                      const QList<HostNetworkState::Route> &routes,
                      const QList<HostNetworkState::Interface> &interfaces = {})
{
    state.routes += routes;
    state.interfaces += interfaces;
    return state;
}

HostNetworkState withResolver(HostNetworkState state, const char *address)
{
    state.resolvers.append(*parseIpv4Address(QString::fromLatin1(address)));
    return state;
}

// A fixed subnet is expected to be used or rejected as given; a preferred subnet is a hint plan()
// may pass over.
BridgeNetwork::Configuration configured(std::optional<Ipv4Subnet> fixed,
                                        std::optional<Ipv4Subnet> preferred = std::nullopt)
{
    BridgeNetwork::Configuration configuration;
    configuration.fixedSubnet = fixed;
    configuration.preferredSubnet = preferred;
    return configuration;
}

QList<PlanCase> planCases()
{
    // Cases naming tavolen0 as an existing interface rely on it being the default bridgeName.
    const BridgeNetwork::Configuration defaults;
    BridgeNetwork::Configuration twoCandidates;
    twoCandidates.candidateSubnets = {subnet("10.213.0.0/24"), subnet("10.213.1.0/24")};
    BridgeNetwork::Configuration longName;
    // 16 characters, one more than the 15 a Linux interface name can hold.
    longName.bridgeName = QStringLiteral("tavolen-bridge-0");

    return {
        {"FirstCandidateOnAQuietHost", laptop(), defaults, newBridge("10.213.0.0/24")},
        {"SkipsCandidatesInsideARoute",
         with(laptop(), {route("10.213.0.0/23", "tun0")}),
         defaults,
         newBridge("10.213.2.0/24")},
        {"SkipsCandidatesThatContainARoute",
         with(laptop(), {route("10.213.0.77", "eth1")}),
         defaults,
         newBridge("10.213.1.0/24")},
        {"AVpnOverTenSlashEightMovesToTheNextRange",
         with(laptop(), {route("10.0.0.0/8", "tun0")}),
         defaults,
         newBridge("172.29.0.0/24")},
        {"CatchAllRoutesOfAVpnCount",
         with(laptop(), {route("0.0.0.0/1", "tun0"), route("128.0.0.0/1", "tun0")}),
         defaults,
         std::nullopt,
         NetworkError::Case::NoFreeSubnet},
        {"SkipsACandidateThatHoldsANameServer",
         withResolver(laptop(), "10.213.0.53"),
         defaults,
         newBridge("10.213.1.0/24")},
        {"AnAddressWithoutARouteCounts",
         with(laptop(), {}, {interface("eth1", "", "10.213.0.9", 24)}),
         defaults,
         newBridge("10.213.1.0/24")},
        {"UnreachableRouteWithoutDeviceCounts",
         with(laptop(), {route("10.213.0.0/16", "")}),
         defaults,
         newBridge("172.29.0.0/24")},
        {"ExistingBridgeKeepsItsNetwork",
         with(laptop(),
              {route("10.213.5.0/24", "tavolen0")},
              {interface("tavolen0", "bridge", "10.213.5.1", 24)}),
         defaults,
         BridgeNetwork::Plan{subnet("10.213.5.0/24"), false, false}},
        {"ExistingBridgeWinsOverThePreferredNetwork",
         with(laptop(), {}, {interface("tavolen0", "bridge", "10.213.5.1", 24)}),
         configured(std::nullopt, subnet("172.29.3.0/24")),
         BridgeNetwork::Plan{subnet("10.213.5.0/24"), false, false}},
        {"ExistingBridgeWithoutGatewayAddressGetsOne",
         with(laptop(), {}, {interface("tavolen0", "bridge", "10.213.5.9", 24)}),
         defaults,
         BridgeNetwork::Plan{subnet("10.213.0.0/24"), false, true}},
        {"ExistingBridgeWithoutAddress",
         with(laptop(), {}, {interface("tavolen0", "bridge")}),
         defaults,
         BridgeNetwork::Plan{subnet("10.213.0.0/24"), false, true}},
        {"PreferredNetworkWhenFree",
         laptop(),
         configured(std::nullopt, subnet("172.29.3.0/24")),
         newBridge("172.29.3.0/24")},
        {"PreferredNetworkThatIsPublic",
         laptop(),
         configured(std::nullopt, subnet("8.8.8.0/24")),
         newBridge("10.213.0.0/24")},
        {"PreferredNetworkThatIsLinkLocal",
         laptop(),
         configured(std::nullopt, subnet("169.254.169.0/24")),
         newBridge("10.213.0.0/24")},
        {"PreferredNetworkThatHoldsANameServer",
         withResolver(laptop(), "10.213.3.53"),
         configured(std::nullopt, subnet("10.213.3.0/24")),
         newBridge("10.213.0.0/24")},
        {"PreferredNetworkThatIsNoCandidate",
         laptop(),
         configured(std::nullopt, subnet("10.99.0.0/24")),
         newBridge("10.213.0.0/24")},
        {"ExistingBridgeOnANameServerGetsACandidate",
         withResolver(with(laptop(), {}, {interface("tavolen0", "bridge", "10.255.255.1", 24)}),
                      "10.255.255.53"),
         defaults,
         BridgeNetwork::Plan{subnet("10.213.0.0/24"), false, true}},
        {"ExistingBridgeOnNoCandidateGetsOne",
         with(laptop(), {}, {interface("tavolen0", "bridge", "100.64.0.1", 24)}),
         defaults,
         BridgeNetwork::Plan{subnet("10.213.0.0/24"), false, true}},
        {"PreferredNetworkTakenFallsBackToCandidates",
         with(laptop(), {route("172.29.0.0/16", "eth1")}),
         configured(std::nullopt, subnet("172.29.3.0/24")),
         newBridge("10.213.0.0/24")},
        {"FixedNetwork", laptop(), configured(subnet("10.99.0.0/24")), newBridge("10.99.0.0/24")},
        {"FixedNetworkReplacesTheBridgeAddress",
         with(laptop(), {}, {interface("tavolen0", "bridge", "10.213.5.1", 24)}),
         configured(subnet("10.99.0.0/24")),
         BridgeNetwork::Plan{subnet("10.99.0.0/24"), false, true}},
        {"FixedNetworkThatCollides",
         laptop(),
         configured(subnet("192.168.1.0/24")),
         std::nullopt,
         NetworkError::Case::SubnetCollides},
        {"FixedNetworkThatHoldsANameServer",
         withResolver(laptop(), "10.99.0.53"),
         configured(subnet("10.99.0.0/24")),
         std::nullopt,
         NetworkError::Case::SubnetCollides},
        {"FixedNetworkThatIsLinkLocal",
         laptop(),
         configured(subnet("169.254.0.0/24")),
         std::nullopt,
         NetworkError::Case::SubnetCollides},
        {"FixedNetworkTooSmall",
         laptop(),
         configured(subnet("10.99.0.0/31")),
         std::nullopt,
         NetworkError::Case::InvalidConfiguration},
        {"NoCandidateLeft",
         with(laptop(), {route("10.213.0.0/23", "eth1")}),
         twoCandidates,
         std::nullopt,
         NetworkError::Case::NoFreeSubnet},
        {"NameTakenByAnotherKindOfInterface",
         with(laptop(), {}, {interface("tavolen0", "dummy")}),
         defaults,
         std::nullopt,
         NetworkError::Case::NotABridge},
        {"BridgeNameLongerThanTheKernelAllows",
         laptop(),
         longName,
         std::nullopt,
         NetworkError::Case::InvalidConfiguration},
    };
}

class BridgeNetworkPlan : public ::testing::TestWithParam<PlanCase>
{};

TEST_P(BridgeNetworkPlan, ChoosesTheNetwork)
{
    const PlanCase &c = GetParam();
    if (c.expected) {
        // plan() is static and needs only the host state and the configuration.
        const BridgeNetwork::Plan plan = BridgeNetwork::plan(c.state, c.configuration);
        // Subnets are compared as text.
        EXPECT_EQ(plan.subnet.toString(), c.expected->subnet.toString());
        EXPECT_EQ(plan.createBridge, c.expected->createBridge);
        EXPECT_EQ(plan.assignAddress, c.expected->assignAddress);
        return;
    }
    try {
        (void)BridgeNetwork::plan(c.state, c.configuration);
        FAIL() << "no error";
    } catch (const NetworkError &error) {
        // what() is streamed into the failure message, so a wrong case also shows the error text.
        EXPECT_EQ(error.errorCase(), c.error) << error.what();
    }
}

// Each instance is named after its case, so names must stay valid gtest names: letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table,
                         BridgeNetworkPlan,
                         ::testing::ValuesIn(planCases()),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

struct CollisionCase
{
    const char *name;
    HostNetworkState state;
    // Absent when nothing foreign overlaps the subnet; otherwise the text collision() is expected
    // to return.
    std::optional<QString> expected;
};

void PrintTo(const CollisionCase &value, std::ostream *out)
{
    *out << value.name;
}

class BridgeNetworkCollision : public ::testing::TestWithParam<CollisionCase>
{};

// The laptop with the bridge up on 10.213.0.0/24, its own routes and a port.
HostNetworkState withBridge()
{
    // A veth port whose master is the bridge, like a container's host-side interface.
    HostNetworkState::Interface port = interface("tvl3dedba21fbda", "veth");
    port.master = QStringLiteral("tavolen0");
    // The bridge's own subnet route and host route both use tavolen0, so they must not count as
    // collisions.
    return with(laptop(),
                {route("10.213.0.0/24", "tavolen0"), route("10.213.0.1", "tavolen0")},
                {interface("tavolen0", "bridge", "10.213.0.1"), port});
}

HostNetworkState::Route routeVia(const char *destination, const char *gateway, const char *device)
{
    HostNetworkState::Route made = route(destination, device);
    // The gateway is set only here; route() leaves it unset.
    made.gateway = *parseIpv4Address(QString::fromLatin1(gateway));
    return made;
}

// The network is checked again as plan() chose it, and what it overlaps now is named.
TEST_P(BridgeNetworkCollision, NamesWhatTheBridgesNetworkOverlapsNow)
{
    // collision() passes over what belongs to the named bridge (its routes, its address and its
    // port) and describes a foreign overlap as text. The formats are "route DST via GW dev DEV",
    // "route DST dev DEV" when there is no gateway, "address A/P of IF" and "name server A".
    EXPECT_EQ(BridgeNetwork::collision(
                  GetParam().state, QStringLiteral("tavolen0"), subnet("10.213.0.0/24")),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    BridgeNetworkCollision,
    ::testing::Values(
        CollisionCase{"NothingButItsOwn", withBridge(), std::nullopt},
        CollisionCase{"ARouteElsewhere",
                      with(withBridge(), {routeVia("10.99.0.0/16", "192.168.1.1", "wlan0")}),
                      std::nullopt},
        CollisionCase{"ARouteOverIt",
                      with(withBridge(), {routeVia("10.213.0.0/16", "192.168.1.1", "wlan0")}),
                      QStringLiteral("route 10.213.0.0/16 via 192.168.1.1 dev wlan0")},
        CollisionCase{"AVpnsHalfOfEverything",
                      with(withBridge(), {route("0.0.0.0/1", "tun0")}),
                      QStringLiteral("route 0.0.0.0/1 dev tun0")},
        CollisionCase{"AnAddressOfAnotherInterface",
                      with(withBridge(), {}, {interface("wg0", "wireguard", "10.213.0.7", 32)}),
                      QStringLiteral("address 10.213.0.7/32 of wg0")},
        CollisionCase{"ANameServer",
                      withResolver(withBridge(), "10.213.0.53"),
                      QStringLiteral("name server 10.213.0.53")}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// A newline would start a new line in a script built from the name, so the constructor throws.
// Letters, digits, '-' and '_' are accepted.
TEST(BridgeNetwork, RefusesABridgeNameThatCouldCarryOtherInput)
{
    BridgeNetwork::Configuration configuration;
    configuration.bridgeName = QStringLiteral("br0\n-F FORWARD");
    EXPECT_THROW(BridgeNetwork(std::make_shared<testing::FakeCommandRunner>(), configuration),
                 NetworkError);
    configuration.bridgeName = QStringLiteral("tavolen-dev_1");
    EXPECT_NO_THROW(BridgeNetwork(std::make_shared<testing::FakeCommandRunner>(), configuration));
}

TEST(HostNetworkState, ReadsIpJson)
{
    const QByteArray addresses = R"([
        {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"],"addr_info":[
            {"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host"},
            {"family":"inet6","local":"::1","prefixlen":128,"scope":"host"}]},
        {"ifindex":2,"ifname":"tavolen0","linkinfo":{"info_kind":"bridge","info_data":{}},
         "addr_info":[{"family":"inet","local":"10.213.0.1","prefixlen":24}]},
        {"ifindex":3,"ifname":"tvl3dedba21fbda","link_index":2,"master":"tavolen0",
         "linkinfo":{"info_kind":"veth","info_slave_kind":"bridge"},"addr_info":[]}])";
    const QByteArray routes = R"([
        {"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},
        {"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link"},
        {"type":"unreachable","dst":"10.50.0.0/16","flags":[]},
        {"type":"local","dst":"127.0.0.1","dev":"lo","table":"local"}])";
    // Takes the raw JSON of the address and route reads.
    const HostNetworkState state = HostNetworkState::fromIpJson(addresses, routes);

    ASSERT_EQ(state.interfaces.size(), 3);
    EXPECT_EQ(state.interfaces[0].addresses,
              (QList<HostNetworkState::InterfaceAddress>{{0x7F000001, 8}}));
    // findInterface returns a pointer, so presence is asserted before it is dereferenced.
    ASSERT_NE(state.findInterface(QStringLiteral("tavolen0")), nullptr);
    EXPECT_EQ(state.findInterface(QStringLiteral("tavolen0"))->kind, QStringLiteral("bridge"));
    EXPECT_EQ(state.interfaces[2].kind, QStringLiteral("veth"));
    EXPECT_TRUE(state.interfaces[2].addresses.isEmpty());
    // True because the veth names tavolen0 as its master. eth0 is not among the parsed interfaces
    // at all.
    EXPECT_TRUE(state.hasPorts(QStringLiteral("tavolen0")));
    EXPECT_FALSE(state.hasPorts(QStringLiteral("eth0")));
    HostNetworkState::Route viaGateway = route("0.0.0.0/0", "eth0");
    viaGateway.gateway = 0xC0000201;
    EXPECT_EQ(state.routes,
              (QList<HostNetworkState::Route>{viaGateway,
                                              route("192.0.2.0/24", "eth0"),
                                              route("10.50.0.0/16", ""),
                                              route("127.0.0.1", "lo")}));

    // Unparsable output is reported as a NetworkCommandError, like a failed command.
    EXPECT_THROW((void)HostNetworkState::fromIpJson("not json", "[]"), NetworkCommandError);
}

} // namespace

} // namespace tavolen::containers
