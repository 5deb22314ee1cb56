/*
 * Checks how ContainerResolvConf turns the host's resolv.conf, plus an optional upstream list,
 * into the file a container gets. build drops comments, puts search before the nameserver lines
 * and options after them, and keeps only IPv4 servers that are not loopback. When none remain, it
 * falls back to two public servers. nameserverAddresses lists every IPv4 nameserver the host file
 * names, loopback included, as numbers.
 */
#include "containers/ContainerResolvConf.h"

#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavolen::containers {

namespace {

struct ResolvCase
{
    const char *name;
    const char *host;
    // nullopt stands for no upstream list at all, which differs from an empty one only in how the
    // case is written.
    std::optional<const char *> upstream;
    const char *expected;
};

// Lets gtest show the case by its name instead of dumping the struct's pointers.
void PrintTo(const ResolvCase &value, std::ostream *out)
{
    *out << value.name;
}

class ContainerResolvConfBuild : public ::testing::TestWithParam<ResolvCase>
{};

TEST_P(ContainerResolvConfBuild, UsesNameServersAContainerCanReach)
{
    const ResolvCase &c = GetParam();
    // The table keeps plain C strings, so the optional upstream text is turned into the optional
    // QByteArray that build takes.
    const std::optional<QByteArray> upstream
        = c.upstream ? std::optional<QByteArray>(QByteArray(*c.upstream)) : std::nullopt;
    EXPECT_EQ(ContainerResolvConf::build(c.host, upstream), QByteArray(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ContainerResolvConfBuild,
    ::testing::Values(
        ResolvCase{"HostServersAsTheyAre",
                   "# managed\nsearch example.org\nnameserver 10.255.255.53\n"
                   "nameserver 192.0.2.53\noptions timeout:2\n",
                   std::nullopt,
                   "search example.org\nnameserver 10.255.255.53\nnameserver 192.0.2.53\n"
                   "options timeout:2\n"},
        ResolvCase{"ResolvedStubUsesTheUpstreamList",
                   "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n",
                   "nameserver 192.0.2.53\nnameserver 2001:db8::53\nsearch lan\n",
                   "search lan\nnameserver 192.0.2.53\noptions edns0 trust-ad\n"},
        ResolvCase{"StubWithoutUpstreamFallsBack",
                   "nameserver 127.0.0.53\n",
                   std::nullopt,
                   "nameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
        ResolvCase{"OnlyLoopbackAnywhereFallsBack",
                   "nameserver ::1\nnameserver 127.0.1.1\n",
                   "nameserver 127.0.0.1\n",
                   "nameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
        ResolvCase{"IpvSixServersAreDropped",
                   "nameserver 2001:db8::1\nnameserver   192.0.2.1   \n",
                   std::nullopt,
                   "nameserver 192.0.2.1\n"},
        ResolvCase{"EmptyHostFile", "", std::nullopt, "nameserver 8.8.8.8\nnameserver 8.8.4.4\n"}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(ContainerResolvConf, NamesEveryIpv4NameServerTheHostAsks)
{
    const QByteArray text = "# managed\nnameserver 127.0.0.53\nnameserver 2001:db8::1\n"
                            "  nameserver\t10.255.255.53  \nnameserver 300.1.1.1\n"
                            "; nameserver 192.0.2.9\nsearch nameserver\n";
    EXPECT_EQ(ContainerResolvConf::nameserverAddresses(text),
              (QList<quint32>{0x7F000035, 0x0AFFFF35}));
}

} // namespace

} // namespace tavolen::containers
