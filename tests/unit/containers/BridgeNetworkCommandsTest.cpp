/*
 * Drives BridgeNetwork against a FakeCommandRunner whose responder plays back canned `ip` JSON and
 * iptables-save text, then compares every recorded command line and its standard input with exact
 * expected text. Each test builds the fixture's Configuration, with bridge tvtest0 and an
 * ip_forward file in a temporary folder. It sets m_bridgeExists, m_firewall or m_failing before or
 * between calls and runs the asynchronous operations through runSync. Where attach or
 * configureInside is tested, setUp() runs first.
 */
#include "containers/BridgeNetwork.h"
#include "containers/ContainerNetworkNames.h"
#include "containers/NetworkCommand.h"
#include "containers/NetworkError.h"

#include "support/FakeCommandRunner.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavolen::containers {

namespace {

using namespace std::chrono_literals;

// A laptop on a home network, as `ip -json` prints it; `bridge` adds the container bridge.
QByteArray ipAddresses(bool bridge)
{
    // The raw string stops before the array's closing bracket, so the optional bridge entry can be
    // appended before the bracket is added at the end.
    QByteArray json = R"([
        {"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]},
        {"ifindex":2,"ifname":"wlan0","addr_info":[
            {"family":"inet","local":"192.168.1.20","prefixlen":24}]})";
    if (bridge) {
        json += R"(,
        {"ifindex":5,"ifname":"tvtest0","linkinfo":{"info_kind":"bridge"},"addr_info":[
            {"family":"inet","local":"10.213.0.1","prefixlen":24}]})";
    }
    return json + "]";
}

const QByteArray ipRoutes = R"([
    {"dst":"default","gateway":"192.168.1.1","dev":"wlan0"},
    {"dst":"192.168.1.0/24","dev":"wlan0"}])";

// iptables-save on a host where an earlier setUp() left the bridge's chains and jumps.
const QByteArray installedFirewall = "*nat\n"
                                     ":POSTROUTING ACCEPT [0:0]\n"
                                     ":TAVOLEN-tvtest0 - [0:0]\n"
                                     "-A POSTROUTING -j TAVOLEN-tvtest0\n"
                                     "-A POSTROUTING -j TAVOLEN-tvtest0\n"
                                     "-A TAVOLEN-tvtest0 -s 10.213.0.0/24 ! -o tvtest0 -j "
                                     "MASQUERADE\n"
                                     "COMMIT\n"
                                     "*filter\n"
                                     ":FORWARD DROP [0:0]\n"
                                     ":TAVOLEN-tvtest0 - [0:0]\n"
                                     "-A FORWARD -j TAVOLEN-tvtest0\n"
                                     "-A TAVOLEN-tvtest0 -i tvtest0 -j ACCEPT\n"
                                     "COMMIT\n";

// `ip` and the iptables programs as the host would answer them, recorded; nothing is run.
class BridgeNetworkCommands : public ::testing::Test
{
protected:
    // Requests are matched in order by program name and arguments. Any other call gets an empty,
    // successful result, which is what the `ip -batch -` and iptables-restore calls receive unless
    // m_failing applies.
    BridgeNetworkCommands()
    {
        m_runner->responder = [this](const testing::FakeCommandRunner::Call &call) {
            core::CommandResult result;
            result.executablePath = call.executablePath;
            result.arguments = call.arguments;
            result.terminationStatus = 0;
            // Only the file name is compared, so the match does not depend on the directory the
            // runner resolved the program in.
            const QString program = QFileInfo(call.executablePath).fileName();
            // The address read is recognised by its `address` and `-json` arguments. Batch scripts
            // carry their commands on standard input, so their arguments never match here.
            if (program == QLatin1String("ip") && call.arguments.contains(u"address")
                && call.arguments.contains(u"-json")) {
                // m_bridgeExists is read when the call happens, so a test may set it after
                // constructing the fixture.
                result.output = QString::fromUtf8(ipAddresses(m_bridgeExists));
            } else if (program == QLatin1String("ip") && call.arguments.contains(u"route")) {
                result.output = QString::fromUtf8(ipRoutes);
            } else if (program == QLatin1String("iptables-save")) {
                // m_firewall starts empty, so by default iptables-save reports no rules.
                result.output = QString::fromUtf8(m_firewall);
            } else if (m_failing && program == QLatin1String("ip")
                       && call.arguments.contains(u"-netns")) {
                // Only namespaced `ip` calls fail, so setUp() still succeeds before m_failing is
                // set. Status, standard error and standard output all differ, which lets the test
                // check that the error reason is taken from standard error.
                result.terminationStatus = 2;
                result.errorOutput = QStringLiteral("RTNETLINK answers: File exists");
                result.output = QStringLiteral("Command failed -:2");
            }
            return result;
        };
        // The bridge name recurs in every expected command and in the chain name TAVOLEN-tvtest0.
        m_configuration.bridgeName = QStringLiteral("tvtest0");
        // The forwarding switch is a temporary file holding 0, so the test can read back what
        // setUp() writes there.
        m_configuration.forwardingSwitch = m_folder.write(QStringLiteral("ip_forward"), "0\n");
    }

    // Each recorded call as "program arguments", with its standard input below it.
    [[nodiscard]] QStringList commands() const
    {
        QStringList lines;
        for (const auto &call : std::as_const(m_runner->calls)) {
            // Arguments are joined with single spaces. A call without arguments, such as
            // iptables-save, therefore leaves a trailing space, which the expected lists include.
            lines << QFileInfo(call.executablePath).fileName() + u' ' + call.arguments.join(u' ');
            if (!call.options.standardInput.isEmpty()) {
                // Trimming drops the final newline of a script, so expected scripts end at
                // "COMMIT" or at the last command.
                lines << QString::fromUtf8(call.options.standardInput).trimmed();
            }
        }
        return lines;
    }

    testing::TemporaryFolder m_folder;
    // One runner is shared with every BridgeNetwork a test builds, so its calls list collects all
    // of their commands in order.
    std::shared_ptr<testing::FakeCommandRunner> m_runner
        = std::make_shared<testing::FakeCommandRunner>();
    BridgeNetwork::Configuration m_configuration;
    bool m_bridgeExists = false;
    QByteArray m_firewall;
    bool m_failing = false;
};

// The two host reads that open setUp(): all interfaces with details, then the IPv4 routes of every
// table.
const QStringList readHost{
    QStringLiteral("ip -json -details address show"),
    QStringLiteral("ip -json -4 route show table all"),
};

// Expected order: read the host, create and configure the bridge in one `ip` batch, read the
// firewall, then restore with --noflush. The restore declares one chain per table and fills it:
// nat masquerades the subnet's traffic leaving through any other interface, and filter accepts
// traffic from the bridge and established replies to it. The FORWARD jump is inserted at the top
// with -I, while the POSTROUTING jump is appended with -A.
TEST_F(BridgeNetworkCommands, SetUpCreatesTheBridgeAndInstallsItsFirewallChains)
{
    BridgeNetwork network(m_runner, m_configuration);
    EXPECT_EQ(testing::runSync(network.setUp()).toString(), QStringLiteral("10.213.0.0/24"));

    EXPECT_EQ(commands(),
              (readHost
               + QStringList{
                   QStringLiteral("ip -batch -"),
                   QStringLiteral("link add tvtest0 type bridge\n"
                                  "link set tvtest0 address d2:ad:b9:a9:8e:84\n"
                                  "address add 10.213.0.1/24 dev tvtest0\n"
                                  "link set tvtest0 up"),
                   QStringLiteral("iptables-save "),
                   QStringLiteral("iptables-restore -w --noflush"),
                   QStringLiteral("*nat\n"
                                  ":TAVOLEN-tvtest0 - [0:0]\n"
                                  "-A TAVOLEN-tvtest0 -s 10.213.0.0/24 ! -o tvtest0 -j "
                                  "MASQUERADE\n"
                                  "-A POSTROUTING -j TAVOLEN-tvtest0\n"
                                  "COMMIT\n"
                                  "*filter\n"
                                  ":TAVOLEN-tvtest0 - [0:0]\n"
                                  "-A TAVOLEN-tvtest0 -i tvtest0 -j ACCEPT\n"
                                  "-A TAVOLEN-tvtest0 -o tvtest0 -m conntrack --ctstate "
                                  "RELATED,ESTABLISHED -j ACCEPT\n"
                                  "-I FORWARD -j TAVOLEN-tvtest0\n"
                                  "COMMIT"),
               }));
    // Forwarding is switched on by rewriting the file from "0\n" to "1\n".
    EXPECT_EQ(m_folder.read(QStringLiteral("ip_forward")), QByteArray("1\n"));
    // Programs whose output is parsed run in the C locale, with their complaints kept apart.
    for (const auto &call : std::as_const(m_runner->calls)) {
        // The environment is dereferenced without a check, so each call is expected to set one.
        EXPECT_EQ(call.options.environment->value(QStringLiteral("LC_ALL")), QStringLiteral("C"));
        EXPECT_TRUE(call.options.separateErrorOutput);
        EXPECT_EQ(call.options.deadline, 30s);
    }
}

// With the bridge present and installedFirewall loaded, the record holds seven lines: two host
// reads, the batch and its script, iptables-save, and iptables-restore with its input.
TEST_F(BridgeNetworkCommands, SetUpAgainAdoptsTheBridgeAndAddsNoSecondJump)
{
    m_bridgeExists = true;
    m_firewall = installedFirewall;
    BridgeNetwork network(m_runner, m_configuration);
    testing::runSync(network.setUp());

    const QStringList recorded = commands();
    ASSERT_EQ(recorded.size(), 7);
    // The adopted bridge keeps its address, so its script only sets the MAC and raises the link:
    // no link add and no address add.
    EXPECT_EQ(recorded[3],
              QStringLiteral("link set tvtest0 address d2:ad:b9:a9:8e:84\nlink set tvtest0 up"));
    // Jumps already sit in POSTROUTING and FORWARD, so none are added, even though POSTROUTING
    // holds two.
    EXPECT_FALSE(recorded[6].contains(QStringLiteral("-A POSTROUTING")));
    EXPECT_FALSE(recorded[6].contains(QStringLiteral("-I FORWARD")));
    EXPECT_TRUE(recorded[6].contains(QStringLiteral(":TAVOLEN-tvtest0 - [0:0]")))
        << "the chains are emptied and filled again";
}

// tearDown() works from iptables-save output alone. It deletes each jump it finds, here two in
// POSTROUTING and one in FORWARD, then flushes (-F) and deletes (-X) the chain in each table. No
// `ip` command is expected.
TEST_F(BridgeNetworkCommands, TearDownRemovesEveryJumpAndBothChains)
{
    m_firewall = installedFirewall;
    BridgeNetwork network(m_runner, m_configuration);
    // The BridgeNetwork is fresh with no prior setUp(), so tearDown() needs nothing from an
    // earlier call.
    testing::runSync(network.tearDown());
    EXPECT_EQ(commands(),
              (QStringList{QStringLiteral("iptables-save "),
                           QStringLiteral("iptables-restore -w --noflush"),
                           QStringLiteral("*nat\n"
                                          "-D POSTROUTING -j TAVOLEN-tvtest0\n"
                                          "-D POSTROUTING -j TAVOLEN-tvtest0\n"
                                          "-F TAVOLEN-tvtest0\n"
                                          "-X TAVOLEN-tvtest0\n"
                                          "COMMIT\n"
                                          "*filter\n"
                                          "-D FORWARD -j TAVOLEN-tvtest0\n"
                                          "-F TAVOLEN-tvtest0\n"
                                          "-X TAVOLEN-tvtest0\n"
                                          "COMMIT")}));
}

TEST_F(BridgeNetworkCommands, AttachGivesTheContainerItsNamespaceAndInterface)
{
    const QString id = QStringLiteral("bridge-commands-test");
    const ContainerNetworkNames names = ContainerNetworkNames::of(id);
    // The namespace path derived from the id must not exist yet on the machine running the test.
    ASSERT_FALSE(QFileInfo::exists(names.namespacePath));
    BridgeNetwork network(m_runner, m_configuration);
    testing::runSync(network.setUp());
    // Clearing the record drops setUp()'s commands, so only attach's commands are compared.
    m_runner->calls.clear();

    testing::runSync(network.attach(id,
                                    *MacAddress::parse(QStringLiteral("02:42:ac:11:00:05")),
                                    QHostAddress(QStringLiteral("10.213.0.5"))));
    // attach runs two batches. On the host it creates a namespace named after the id and a veth
    // pair whose eth0 end takes the MAC and moves into the namespace; the host end is enslaved to
    // the bridge. Inside the namespace it raises lo and eth0, gives eth0 the address with the
    // subnet's /24 prefix, and routes by default via the bridge gateway 10.213.0.1.
    EXPECT_EQ(commands(),
              (QStringList{
                  QStringLiteral("ip -batch -"),
                  QStringLiteral("netns add %1\n"
                                 "link add %2 type veth peer name eth0 address 02:42:ac:11:00:05 "
                                 "netns %1\n"
                                 "link set %2 master tvtest0 up")
                      .arg(id, names.hostInterface),
                  QStringLiteral("ip -netns %1 -batch -").arg(id),
                  QStringLiteral("link set lo up\n"
                                 "address add 10.213.0.5/24 dev eth0\n"
                                 "link set eth0 up\n"
                                 "route add default via 10.213.0.1"),
              }));
}

TEST_F(BridgeNetworkCommands, AFailedCommandNamesItselfAndWhatItWroteToStandardError)
{
    BridgeNetwork network(m_runner, m_configuration);
    testing::runSync(network.setUp());
    // The flag is set after setUp(), so only the namespaced call inside configureInside fails.
    m_failing = true;
    try {
        testing::runSync(network.configureInside(QStringLiteral("bridge-commands-test"),
                                                 QHostAddress(QStringLiteral("10.213.0.5"))));
        FAIL() << "the command failed";
    } catch (const NetworkCommandError &error) {
        EXPECT_EQ(error.program(), QStringLiteral("ip"));
        // The reason is the standard error text, not the standard output "Command failed -:2".
        EXPECT_EQ(error.reason(), QStringLiteral("RTNETLINK answers: File exists"));
        // The description quotes the program and its arguments, but not the script sent on
        // standard input.
        EXPECT_EQ(error.description(),
                  QStringLiteral("The network command \"ip -netns bridge-commands-test -batch -\" "
                                 "failed: RTNETLINK answers: File exists"));
    }
}

TEST_F(BridgeNetworkCommands, ACommandThatNeverRanIsAnError)
{
    // Without a responder, the runner falls back to the explicit answer for `ip`, an empty
    // optional. readHostNetwork is expected to report that as a NetworkCommandError with reason
    // "not started".
    m_runner->responder = nullptr;
    m_runner->answer(QStringLiteral("ip"), std::nullopt);
    try {
        testing::runSync(BridgeNetwork::readHostNetwork(m_runner));
        FAIL() << "ip never ran";
    } catch (const NetworkCommandError &error) {
        EXPECT_EQ(error.reason(), QStringLiteral("not started"));
    }
}

} // namespace

} // namespace tavolen::containers
