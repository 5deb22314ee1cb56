/*
 * Tests how a LAN address resolver picks an IPv4 address and a ".local" host name from what a
 * local network inspector reports. A fake inspector returns a fixed interface list, default route
 * and host name, so each parameterised case can check one selection rule by itself. A separate
 * test feeds a routing-table text to the system inspector's parser. The last test runs against the
 * real host and checks only properties that hold on any machine.
 */
#include "runtime/TavolenLANAddressResolver.h"

#include "runtime/SystemLocalNetworkInspector.h"

#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavolen::runtime {

namespace {

// Answers with a fixed interface list, default route and host name.
class FakeLocalNetworkInspector final : public LocalNetworkInspecting
{
public:
    // Each argument is stored as given, and every query returns it unchanged, so a case controls
    // exactly what the resolver sees.
    FakeLocalNetworkInspector(QList<InterfaceAddress> addresses,
                              std::optional<QString> defaultRoute,
                              QString hostName = {})
        : m_addresses(std::move(addresses))
        , m_defaultRoute(std::move(defaultRoute))
        , m_hostName(std::move(hostName))
    {}

    [[nodiscard]] QList<InterfaceAddress> interfaceAddresses() const override
    {
        return m_addresses;
    }
    [[nodiscard]] std::optional<QString> defaultRouteInterface() const override
    {
        return m_defaultRoute;
    }
    [[nodiscard]] QString hostName() const override { return m_hostName; }

private:
    QList<InterfaceAddress> m_addresses;
    std::optional<QString> m_defaultRoute;
    QString m_hostName;
};

// Builds an entry with the third field true and the fourth false, the pair that the
// loopbackFlagDown case sets against a flagged loopback (true, true) and a down entry (false,
// false).
InterfaceAddress up(const char *name, const char *address)
{
    return {QString::fromLatin1(name), QHostAddress(QString::fromLatin1(address)), true, false};
}

// Passes the fake inspector as a shared pointer together with the "tavolen" and "tvl" strings. The
// runtimeInterfaces cases expect interfaces whose names begin with these to be skipped.
TavolenLANAddressResolver resolverOver(QList<InterfaceAddress> addresses,
                                       std::optional<QString> defaultRoute,
                                       QString hostName = {})
{
    return TavolenLANAddressResolver(
        QStringLiteral("tavolen"),
        QStringLiteral("tvl"),
        std::make_shared<FakeLocalNetworkInspector>(
            std::move(addresses), std::move(defaultRoute), std::move(hostName)));
}

// The name becomes the gtest case name through the name generator below, so it must be a valid
// identifier and unique among the cases.
struct SelectionCase
{
    const char *name;
    QList<InterfaceAddress> addresses;
    std::optional<QString> defaultRoute;
    // nullopt means the resolver must report no usable address at all.
    std::optional<QString> expected;
};

// Prints only the case name, so failure messages stay short instead of dumping the interface list.
void PrintTo(const SelectionCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

class AddressSelection : public ::testing::TestWithParam<SelectionCase>
{};

} // namespace

TEST_P(AddressSelection, PicksTheLANAddress)
{
    const SelectionCase &selection = GetParam();
    EXPECT_EQ(resolverOver(selection.addresses, selection.defaultRoute).address(),
              selection.expected);
}

// The cases run from the default route winning, through the fallbacks, to no address at all. In
// defaultRouteWins, wlan0 is picked although eth1 comes first. Without a default route the first
// usable entry (eth1) wins. When the route's interface has only IPv6 (wg0), the first usable IPv4
// entry is used instead. Default-route names are ignored when they point at a runtime interface,
// and loopback or link-local addresses (169.254.x.x) alone give nothing.
INSTANTIATE_TEST_SUITE_P(
    Interfaces,
    AddressSelection,
    ::testing::Values(
        SelectionCase{
            "defaultRouteWins",
            {up("eth1", "10.1.2.3"), up("wlan0", "192.168.1.20"), up("eth0", "192.168.7.4")},
            QStringLiteral("wlan0"),
            QStringLiteral("192.168.1.20")},
        SelectionCase{"withoutDefaultRouteTheFirstUsable",
                      {up("eth1", "10.1.2.3"), up("wlan0", "192.168.1.20")},
                      std::nullopt,
                      QStringLiteral("10.1.2.3")},
        SelectionCase{"defaultRouteWithoutIPv4FallsBack",
                      {up("eth1", "10.1.2.3"), up("wg0", "fd00::2")},
                      QStringLiteral("wg0"),
                      QStringLiteral("10.1.2.3")},
        SelectionCase{"runtimeInterfacesNeverChosen",
                      {up("lo", "127.0.0.1"),
                       up("tavolen0", "10.88.0.1"),
                       up("veth0a1b", "10.88.0.9"),
                       up("tvl0123456789ab", "10.88.0.10"),
                       up("enp3s0", "192.168.1.5")},
                      QStringLiteral("tavolen0"),
                      QStringLiteral("192.168.1.5")},
        SelectionCase{
            "loopbackFlagDownAndIPv6Skipped",
            {InterfaceAddress{
                 QStringLiteral("lo0"), QHostAddress(QStringLiteral("10.9.9.9")), true, true},
             InterfaceAddress{
                 QStringLiteral("eth0"), QHostAddress(QStringLiteral("192.168.1.5")), false, false},
             up("eth1", "fe80::1"),
             up("eth2", "172.16.0.7")},
            std::nullopt,
            QStringLiteral("172.16.0.7")},
        SelectionCase{"onlyLoopbackAndLinkLocal",
                      {up("lo", "127.0.0.1"), up("eth0", "169.254.10.20")},
                      QStringLiteral("eth0"),
                      std::nullopt},
        SelectionCase{"onlyRuntimeInterfaces",
                      {up("tavolen0", "10.88.0.1"), up("veth1", "10.88.0.2")},
                      std::nullopt,
                      std::nullopt},
        SelectionCase{"noInterfacesListed", {}, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<SelectionCase> &testCase) {
        return std::string(testCase.param.name);
    });

// Only the part before the first dot is kept and it is lowered: "Build01.corp.example" becomes
// "build01.local". An empty name, or one whose first label is empty such as ".", gives nullopt
// rather than ".local".
TEST(TavolenLANAddressResolver, HostNameIsTheFirstLabelInLowerCaseDotLocal)
{
    EXPECT_EQ(resolverOver({}, std::nullopt, QStringLiteral("Studio-Mac")).hostName(),
              QStringLiteral("studio-mac.local"));
    EXPECT_EQ(resolverOver({}, std::nullopt, QStringLiteral("Build01.corp.example")).hostName(),
              QStringLiteral("build01.local"));
    EXPECT_EQ(resolverOver({}, std::nullopt, QString()).hostName(), std::nullopt);
    EXPECT_EQ(resolverOver({}, std::nullopt, QStringLiteral(".")).hostName(), std::nullopt);
}

// Both wlan0 and eth0 have a destination of 00000000, and eth0 wins with metric 100 over 600. eth9
// has the lowest metric (1) but a different Flags field, and the expected eth0 shows that row is
// passed over. The tavolen0 row and the second eth0 row have a non-zero destination.
TEST(SystemLocalNetworkInspector, DefaultRouteIsTheUsableZeroRouteWithTheLowestMetric)
{
    const QByteArray table
        = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "tavolen0\t0058000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
          "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
          "eth9\t00000000\t0101A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"
          "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    EXPECT_EQ(SystemLocalNetworkInspector::defaultRouteInterface(table), QStringLiteral("eth0"));
    // Cutting the table before "wlan0" leaves the header and the tavolen0 row, which has no zero
    // destination, so no default route exists.
    EXPECT_EQ(
        SystemLocalNetworkInspector::defaultRouteInterface(table.left(table.indexOf("wlan0"))),
        std::nullopt);
}

// The real host: whatever it picks is a usable IPv4 address, and the name ends in ".local".
TEST(TavolenLANAddressResolver, OnThisHost)
{
    // Default-constructed, so it uses the real system inspector; the checks below apply only to
    // whatever it actually returns, because a host may have no usable address.
    const TavolenLANAddressResolver resolver;
    if (const std::optional<QString> address = resolver.address()) {
        const QHostAddress parsed(*address);
        EXPECT_EQ(parsed.protocol(), QAbstractSocket::IPv4Protocol);
        EXPECT_FALSE(parsed.isLoopback());
        EXPECT_FALSE(parsed.isLinkLocal());
    }
    if (const std::optional<QString> name = resolver.hostName()) {
        EXPECT_TRUE(name->endsWith(QStringLiteral(".local")));
        EXPECT_EQ(*name, name->toLower());
    }
    bool sawLoopback = false;
    // Any host has a loopback interface, so this checks that the system inspector sets the
    // loopback flag on a real loopback address.
    for (const InterfaceAddress &entry : SystemLocalNetworkInspector().interfaceAddresses()) {
        sawLoopback = sawLoopback || (entry.loopback && entry.address.isLoopback());
    }
    EXPECT_TRUE(sawLoopback);
}

} // namespace tavolen::runtime
