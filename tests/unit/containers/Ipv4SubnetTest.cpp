/*
 * Tests Ipv4Subnet parsing and its address rules. A table of inputs goes through parse, and the
 * result's toString is compared with an expected form, where an empty expected form means parse
 * refused the input. A second test takes one /24 and checks its gateway, which addresses count as
 * container addresses, and overlap with other subnets.
 */
#include "containers/Ipv4Subnet.h"

#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::containers {

namespace {

struct SubnetCase
{
    const char *text;
    const char *formatted; // empty: refused
};

// gtest uses this to show the input string when a case fails, leaving out the expected form.
void PrintTo(const SubnetCase &value, std::ostream *out)
{
    *out << '"' << value.text << '"';
}

class Ipv4SubnetParsing : public ::testing::TestWithParam<SubnetCase>
{};

TEST_P(Ipv4SubnetParsing, AcceptsOnlyPlainNetworks)
{
    const auto parsed = Ipv4Subnet::parse(QString::fromLatin1(GetParam().text));
    const QString expected = QString::fromLatin1(GetParam().formatted);
    EXPECT_EQ(parsed ? parsed->toString() : QString(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         Ipv4SubnetParsing,
                         ::testing::Values(SubnetCase{"10.213.0.0/24", "10.213.0.0/24"},
                                           SubnetCase{"0.0.0.0/0", "0.0.0.0/0"},
                                           SubnetCase{"192.0.2.7", "192.0.2.7/32"},
                                           SubnetCase{"10.213.0.1/24", ""}, // host bits set
                                           SubnetCase{"10.213.0.0/33", ""},
                                           SubnetCase{"10.213.0.0/", ""},
                                           SubnetCase{"10.213.0.0/+4", ""},
                                           SubnetCase{"10.213.0/24", ""},
                                           SubnetCase{"10.213.0.256/24", ""},
                                           SubnetCase{"10.213.0.0 /24", ""},
                                           SubnetCase{"010.213.0.0.0/24", ""},
                                           SubnetCase{"", ""}));

TEST(Ipv4Subnet, ContainerAddressesExcludeBaseGatewayAndBroadcast)
{
    // The input is valid, so the parse result is dereferenced without a check.
    const Ipv4Subnet subnet = *Ipv4Subnet::parse(u"10.213.4.0/24");
    EXPECT_EQ(subnet.gateway(), QHostAddress(QStringLiteral("10.213.4.1")));
    EXPECT_FALSE(subnet.isContainerAddress(QHostAddress(QStringLiteral("10.213.4.0"))));
    EXPECT_FALSE(subnet.isContainerAddress(QHostAddress(QStringLiteral("10.213.4.1"))));
    EXPECT_TRUE(subnet.isContainerAddress(QHostAddress(QStringLiteral("10.213.4.2"))));
    EXPECT_TRUE(subnet.isContainerAddress(QHostAddress(QStringLiteral("10.213.4.254"))));
    EXPECT_FALSE(subnet.isContainerAddress(QHostAddress(QStringLiteral("10.213.4.255"))));
    EXPECT_FALSE(subnet.isContainerAddress(QHostAddress(QStringLiteral("10.213.5.2"))));
    // An inside address written in IPv4-mapped IPv6 form is still rejected.
    EXPECT_FALSE(subnet.isContainerAddress(QHostAddress(QStringLiteral("::ffff:10.213.4.2"))));

    // Overlap holds whether this subnet lies inside the other (/8) or contains it (/25). The
    // adjacent /24 does not overlap.
    EXPECT_TRUE(subnet.overlaps(*Ipv4Subnet::parse(u"10.0.0.0/8")));
    EXPECT_TRUE(subnet.overlaps(*Ipv4Subnet::parse(u"10.213.4.128/25")));
    EXPECT_FALSE(subnet.overlaps(*Ipv4Subnet::parse(u"10.213.5.0/24")));
}

} // namespace

} // namespace tavolen::containers
