/*
 * Integration tests, run as root, for the bridge network that links container network namespaces
 * to a bridge with NAT rules. Each test moves its thread into a fresh network namespace and drives
 * a BridgeNetwork through setUp, attach, detach, withdraw and tearDown. It checks the outcome with
 * ip and iptables-save output, with the kernel's own view, and with real TCP messages and pings
 * between namespaces. Helpers reach another namespace by running work on a short-lived thread that
 * joined it, because a socket stays in the namespace it was made in. The network's commands pass
 * through an InterposingRunner, whose one-shot hook lets a test change the host, or forge a
 * result, just before the next command.
 */
#include "containers/AddressLeases.h"
#include "containers/BridgeNetwork.h"
#include "containers/ContainerNetworkNames.h"
#include "containers/HostNetworkWatch.h"
#include "containers/NetworkCommand.h"
#include "containers/NetworkError.h"
#include "core/CommandRunner.h"

#include "support/CaseName.h"
#include "support/HostProbes.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tavolen::containers {

namespace {

using tavolen::testing::runSync;

// Runs the program through runNetworkCommand with a fresh CommandRunner and blocks until it yields
// its output; used for ip and iptables-save, whose text or JSON the tests inspect.
QByteArray run(const QString &program, const QStringList &arguments)
{
    return runSync(runNetworkCommand(std::make_shared<core::CommandRunner>(), program, arguments));
}

// Unlike run, this resolves the program with findProgram and hands back only the termination
// status, with -1 when the result carries none, so a test can assert on the exit code itself.
int runExitCode(const QString &program, const QStringList &arguments)
{
    core::CommandRunner runner;
    return runSync(runner.run(core::findProgram(program), arguments, {}))
        .terminationStatus.value_or(-1);
}

// Runs `work` on a thread that joined the network namespace at `path`.
template<typename Work>
auto inNamespace(const QString &path, Work work)
{
    // Value-initialised, so when the namespace cannot be opened or joined the caller gets an empty
    // result (false, or an empty value) and work never runs.
    decltype(work()) result{};
    // setns changes only the calling thread's namespace, so the work runs on its own thread and
    // the test thread keeps its namespace. The lambda captures by reference, which holds because
    // the thread is joined before returning.
    std::thread worker([&] {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
            result = work();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    // Joined before result is read; the thread ends here, but sockets it opened keep the namespace
    // they were made in.
    worker.join();
    return result;
}

sockaddr_in socketAddress(const QHostAddress &address, quint16 port)
{
    // Zero-initialised so sin_zero is clear; port and address go to network byte order, as bind
    // and connect expect.
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address.toIPv4Address());
    return result;
}

// A listening TCP socket in the calling thread's namespace, or -1.
int listenOn(const QHostAddress &address, quint16 port)
{
    // Called inside inNamespace for another namespace, this socket stays bound there even after
    // that thread ends, so the caller can poll and accept on it from here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in where = socketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0
        || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// How long a message between namespaces may take: a path that is not there fails the test
// instead of hanging it.
constexpr timeval messageTimeout{
    std::chrono::duration_cast<std::chrono::seconds>(testing::generousDeadline).count(), 0};

// Connects from the calling thread's namespace and sends `message`; true when all went out.
bool sendTo(const QHostAddress &address, quint16 port, const QByteArray &message)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On Linux the send time-out also bounds a blocking connect, so a path with no route fails
    // within the deadline rather than hanging.
    const timeval timeout = messageTimeout;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const sockaddr_in where = socketAddress(address, port);
    // Counts as sent only when connect succeeds and one send call writes the whole message; a
    // short write returns false.
    const bool sent = ::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0
                      && ::send(fd, message.constData(), static_cast<size_t>(message.size()), 0)
                             == message.size();
    ::close(fd);
    return sent;
}

// Accepts one connection and reads what it sent, within the message's time-out.
QByteArray receiveOne(int listener)
{
    pollfd ready{listener, POLLIN, 0};
    // Waits for a pending connection up to generousDeadline, its count taken as milliseconds by
    // poll; on time-out or error, the empty result makes tcpMessage report what arrived (nothing).
    if (::poll(&ready, 1, int(testing::generousDeadline.count())) != 1) {
        return {};
    }
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    QByteArray received(64, '\0');
    const timeval timeout = messageTimeout;
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // MSG_WAITALL returns once 64 bytes arrive, the sender closes, or the receive time-out passes;
    // messages here are shorter, so the sender's close ends the read. A longer message would come
    // back cut to 64 bytes and compare unequal.
    const ssize_t length = ::recv(connection, received.data(), 64, MSG_WAITALL);
    ::close(connection);
    // A negative length (error or time-out with nothing read) gives an empty array rather than a
    // negative truncate.
    received.truncate(length > 0 ? length : 0);
    return received;
}

// A TCP message from the namespace at `fromPath` (empty: this one) to a listener at `address`
// in the namespace at `toPath` (empty: this one).
QByteArray tcpMessage(const QString &fromPath, const QString &toPath, const QHostAddress &address)
{
    // A fixed port; each call opens and closes its own listener, so calls run one after another.
    constexpr quint16 port = 8080;
    const auto makeListener = [&] { return listenOn(address, port); };
    // The listener exists before the send starts, so the connect finds it without retrying.
    const int listener = toPath.isEmpty() ? makeListener() : inNamespace(toPath, makeListener);
    if (listener < 0) {
        return "no listener";
    }
    // The source path makes each message distinct; from this namespace it is just "hello from ".
    const QByteArray message = "hello from " + fromPath.toUtf8();
    const auto send = [&] { return sendTo(address, port, message); };
    const bool sent = fromPath.isEmpty() ? send() : inNamespace(fromPath, send);
    const QByteArray received = sent ? receiveOne(listener) : QByteArray("not sent");
    ::close(listener);
    // "ok" on a match; otherwise "no listener", "not sent" or the bytes received, so a failed
    // EXPECT_EQ shows which step went wrong.
    return received == message ? QByteArray("ok") : received;
}

QJsonArray ipJson(const QStringList &arguments)
{
    // ip is run with -json; output that does not parse as JSON gives a null document and so an
    // empty array.
    return QJsonDocument::fromJson(
               run(QStringLiteral("ip"), QStringList{QStringLiteral("-json")} + arguments))
        .array();
}

QStringList hostInterfaces()
{
    QStringList names;
    // Names of every link in the current namespace in ip's order; tests compare the whole list, so
    // any leftover veth or bridge shows up.
    for (const QJsonValue link : ipJson({QStringLiteral("link"), QStringLiteral("show")})) {
        names << link.toObject().value(QStringLiteral("ifname")).toString();
    }
    return names;
}

// The command runner, with a hook that acts just before the next command runs, as another hand
// (the kernel) would, and may answer it instead.
class InterposingRunner final : public core::CommandRunning
{
public:
    using Hook = std::function<std::optional<core::CommandResult>()>;

    // The hook is taken out with std::exchange before it is called, so it fires at most once, on
    // the first command after a test sets it; later commands go to the real runner.
    QCoro::Task<core::CommandResult>
    run(QString executablePath, QStringList arguments, core::CommandOptions options) override
    {
        if (const Hook hook = std::exchange(beforeNext, nullptr)) {
            if (std::optional<core::CommandResult> answer = hook()) {
                // A forged answer gets the real path and arguments, so error messages built from
                // the result name the command that was asked for.
                answer->executablePath = executablePath;
                answer->arguments = arguments;
                co_return *answer;
            }
        }
        co_return co_await m_runner.run(
            std::move(executablePath), std::move(arguments), std::move(options));
    }

    // Public so a test can set it on the runner the network already holds.
    Hook beforeNext;

private:
    core::CommandRunner m_runner;
};

// Each test runs in a network namespace of its own, so the bridge, its NAT rules and all
// traffic stay away from the machine's network. The container namespaces are bound under
// /run/netns, which every namespace shares: their names carry this process's id.
class BridgeNetworkRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without root neither unshare nor ip link changes are allowed, so the suite skips rather
        // than fails.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        // From here on this thread, where the test body runs, sees only its own empty namespace;
        // the machine's interfaces and iptables rules are out of reach.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        // loopback starts down in a new namespace; traffic to the namespace's own addresses, such
        // as the bridge's gateway, needs it up.
        run(QStringLiteral("ip"),
            {QStringLiteral("link"),
             QStringLiteral("set"),
             QStringLiteral("lo"),
             QStringLiteral("up")});
        // Set only after the unshare succeeded, so TearDown never detaches or tears down in the
        // machine's own namespace after a skip or failed SetUp.
        m_ready = true;
    }

    void TearDown() override
    {
        if (!m_ready) {
            return;
        }
        // Every container made is detached, including those a test already detached; failures
        // become test failures instead of exceptions leaving TearDown.
        for (const QString &id : m_containers) {
            try {
                runSync(m_network.detach(id));
            } catch (const std::exception &error) {
                ADD_FAILURE() << error.what();
            }
        }
        try {
            runSync(m_network.tearDown());
        } catch (const std::exception &error) {
            ADD_FAILURE() << error.what();
        }
    }

    // A container directory under the runtime folder and an identifier unique to this process.
    QString makeContainer(const char *name)
    {
        // The pid keeps names apart because /run/netns is shared by all namespaces: pid 4321 and
        // "web" give "tavolen-test-4321-web".
        QString id = QStringLiteral("tavolen-test-%1-%2").arg(::getpid()).arg(QLatin1String(name));
        QDir().mkpath(m_runtime.filePath(QStringLiteral("images/containers/") + id));
        m_containers << id;
        return id;
    }

    testing::TemporaryFolder m_runtime;
    testing::TemporaryFolder m_state;
    // Declared before m_network, so it exists when m_network is built from it; tests set its hook
    // to reach the network's own commands.
    std::shared_ptr<InterposingRunner> m_runner = std::make_shared<InterposingRunner>();
    BridgeNetwork m_network{m_runner};
    QStringList m_containers;
    bool m_ready = false;
};

TEST_F(BridgeNetworkRootTest, AttachedContainersReachEachOtherAndTheHostAndLeaveNothingBehind)
{
    const Ipv4Subnet subnet = runSync(m_network.setUp());
    EXPECT_EQ(subnet.toString(), QStringLiteral("10.213.0.0/24"));
    AddressLeases leases(m_state.path(), m_runtime.path(), subnet);

    const QString web = makeContainer("web");
    const QString database = makeContainer("database");
    // Fixed MACs so eth0's address can be compared with what attach was given.
    const MacAddress webMac = *MacAddress::parse(u"66:2d:76:e2:85:a9");
    const MacAddress databaseMac = *MacAddress::parse(u"66:2d:76:e2:83:f6");
    const QHostAddress webAddress = leases.acquire(web);
    const QHostAddress databaseAddress = leases.acquire(database);
    runSync(m_network.attach(web, webMac, webAddress));
    runSync(m_network.attach(database, databaseMac, databaseAddress));

    const ContainerNetworkNames webNames = ContainerNetworkNames::of(web);
    const ContainerNetworkNames databaseNames = ContainerNetworkNames::of(database);
    ASSERT_TRUE(QFileInfo::exists(webNames.namespacePath));

    // eth0 carries the caller's MAC and address, with the bridge as default gateway.
    const QJsonObject eth0 = ipJson({QStringLiteral("-netns"),
                                     web,
                                     QStringLiteral("address"),
                                     QStringLiteral("show"),
                                     QStringLiteral("dev"),
                                     QStringLiteral("eth0")})
                                 .first()
                                 .toObject();
    EXPECT_EQ(eth0.value(QStringLiteral("address")).toString(), webMac.toString());
    const QJsonObject inet = eth0.value(QStringLiteral("addr_info")).toArray().first().toObject();
    EXPECT_EQ(inet.value(QStringLiteral("local")).toString(), webAddress.toString());
    EXPECT_EQ(inet.value(QStringLiteral("prefixlen")).toInt(), 24);
    const QJsonObject defaultRoute = ipJson({QStringLiteral("-netns"),
                                             web,
                                             QStringLiteral("route"),
                                             QStringLiteral("show"),
                                             QStringLiteral("default")})
                                         .first()
                                         .toObject();
    EXPECT_EQ(defaultRoute.value(QStringLiteral("gateway")).toString(),
              QStringLiteral("10.213.0.1"));

    // Three paths: container to container over the bridge, this namespace to a container, and a
    // container to the bridge's own address here.
    EXPECT_EQ(tcpMessage(webNames.namespacePath, databaseNames.namespacePath, databaseAddress),
              QByteArray("ok"));
    EXPECT_EQ(tcpMessage(QString(), webNames.namespacePath, webAddress), QByteArray("ok"));
    EXPECT_EQ(tcpMessage(databaseNames.namespacePath, QString(), subnet.gateway()),
              QByteArray("ok"));
    // busybox ping exits 0 only when one reply comes within the 2-second wait.
    EXPECT_EQ(runExitCode(QStringLiteral("ip"),
                          {QStringLiteral("netns"),
                           QStringLiteral("exec"),
                           web,
                           QStringLiteral("busybox"),
                           QStringLiteral("ping"),
                           QStringLiteral("-c"),
                           QStringLiteral("1"),
                           QStringLiteral("-W"),
                           QStringLiteral("2"),
                           databaseAddress.toString()}),
              0);

    // Forwarding and NAT for traffic that leaves the host.
    QFile forwarding(QStringLiteral("/proc/sys/net/ipv4/ip_forward"));
    ASSERT_TRUE(forwarding.open(QIODevice::ReadOnly));
    EXPECT_EQ(forwarding.readAll().trimmed(), QByteArray("1"));
    const QByteArray rules = run(QStringLiteral("iptables-save"), {});
    // A masquerade rule in a chain of the bridge's own, hooked into POSTROUTING and FORWARD.
    EXPECT_TRUE(rules.contains("-A TAVOLEN-tavolen0 -s 10.213.0.0/24 ! -o tavolen0 -j MASQUERADE"))
        << rules.toStdString();
    EXPECT_TRUE(rules.contains("-A POSTROUTING -j TAVOLEN-tavolen0"));
    EXPECT_TRUE(rules.contains("-A FORWARD -j TAVOLEN-tavolen0"));

    // Detach before releasing leases and tearing down, so the bridge has no ports left when it
    // goes.
    runSync(m_network.detach(web));
    runSync(m_network.detach(database));
    leases.release(web);
    leases.release(database);
    runSync(m_network.tearDown());

    EXPECT_FALSE(QFileInfo::exists(webNames.namespacePath));
    EXPECT_FALSE(QFileInfo::exists(databaseNames.namespacePath));
    // Only loopback left: the bridge and both ends of each veth pair are gone.
    EXPECT_EQ(hostInterfaces(), QStringList{QStringLiteral("lo")});
    EXPECT_FALSE(run(QStringLiteral("iptables-save"), {}).contains("TAVOLEN"));
    EXPECT_TRUE(leases.leases().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(leases.recordPath(web)));
    // tearDown also forgets the subnet.
    EXPECT_EQ(m_network.subnet(), std::nullopt);
}

TEST_F(BridgeNetworkRootTest, SetUpAdoptsAnExistingBridgeAndRepeatsWithoutDuplicates)
{
    const QStringList addBridge{QStringLiteral("link"),
                                QStringLiteral("add"),
                                QStringLiteral("tavolen0"),
                                QStringLiteral("type"),
                                QStringLiteral("bridge")};
    // The bridge exists before setUp, with an address outside the default network, so setUp must
    // take that bridge's network rather than its own choice.
    run(QStringLiteral("ip"), addBridge);
    run(QStringLiteral("ip"),
        {QStringLiteral("address"),
         QStringLiteral("add"),
         QStringLiteral("172.29.7.1/24"),
         QStringLiteral("dev"),
         QStringLiteral("tavolen0")});

    EXPECT_EQ(runSync(m_network.setUp()).toString(), QStringLiteral("172.29.7.0/24"));
    // A second setUp and a new BridgeNetwork over the same bridge each return the same network;
    // the counts below show that no rule is added twice.
    EXPECT_EQ(runSync(m_network.setUp()).toString(), QStringLiteral("172.29.7.0/24"));
    // A restarted service finds the same network.
    BridgeNetwork restarted(std::make_shared<core::CommandRunner>());
    EXPECT_EQ(runSync(restarted.setUp()).toString(), QStringLiteral("172.29.7.0/24"));

    const QByteArray rules = run(QStringLiteral("iptables-save"), {});
    EXPECT_EQ(rules.count("-j MASQUERADE"), 1) << rules.toStdString();
    EXPECT_EQ(rules.count("-A POSTROUTING -j TAVOLEN-tavolen0"), 1);
    EXPECT_EQ(rules.count("-A FORWARD -j TAVOLEN-tavolen0"), 1);
    EXPECT_EQ(rules.count("-A TAVOLEN-tavolen0 -i tavolen0 -j ACCEPT"), 1);
    EXPECT_EQ(hostInterfaces(), (QStringList{QStringLiteral("lo"), QStringLiteral("tavolen0")}));
}

TEST_F(BridgeNetworkRootTest, AttachReplacesLeftoversAndCleansUpAfterAFailure)
{
    const Ipv4Subnet subnet = runSync(m_network.setUp());
    const QString web = makeContainer("web");
    const ContainerNetworkNames names = ContainerNetworkNames::of(web);
    const MacAddress mac = *MacAddress::parse(u"66:2d:76:e2:85:a9");

    runSync(m_network.attach(web, mac, subnet.address(7)));
    // As after a crash: attach again without a detach.
    runSync(m_network.attach(web, mac, subnet.address(8)));
    const QJsonArray addresses = ipJson({QStringLiteral("-netns"),
                                         web,
                                         QStringLiteral("-4"),
                                         QStringLiteral("address"),
                                         QStringLiteral("show"),
                                         QStringLiteral("dev"),
                                         QStringLiteral("eth0")})
                                     .first()
                                     .toObject()
                                     .value(QStringLiteral("addr_info"))
                                     .toArray();
    ASSERT_EQ(addresses.size(), 1);
    EXPECT_EQ(addresses.first().toObject().value(QStringLiteral("local")).toString(),
              subnet.address(8).toString());

    // Checked before anything is made.
    EXPECT_THROW(runSync(m_network.attach(web, mac, subnet.gateway())), NetworkError);
    EXPECT_THROW(runSync(m_network.attach(web, mac, QHostAddress(QStringLiteral("192.0.2.9")))),
                 NetworkError);
    EXPECT_THROW(
        runSync(m_network.attach(web, *MacAddress::parse(u"01:00:5e:00:00:01"), subnet.address(9))),
        NetworkError);

    // Without its bridge the port cannot join: the attach fails and takes its leftovers along.
    runSync(m_network.detach(web));
    // With the bridge gone the host end of the veth has nothing to join; the failing attach must
    // remove the namespace and the veth it made.
    run(QStringLiteral("ip"),
        {QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("tavolen0")});
    EXPECT_THROW(runSync(m_network.attach(web, mac, subnet.address(7))), NetworkCommandError);
    EXPECT_FALSE(QFileInfo::exists(names.namespacePath));
    EXPECT_EQ(hostInterfaces(), QStringList{QStringLiteral("lo")});
}

// What happens to the container's link just as the detach starts removing it.
struct DetachCase
{
    const char *name;
    // Removes the link as the kernel does with the container's namespace; else the first
    // command fails for another reason.
    bool linkGone;

    // Lets gtest print the case by its name.
    friend void PrintTo(const DetachCase &c, std::ostream *out) { *out << c.name; }
};

class BridgeNetworkDetachRootTest
    : public BridgeNetworkRootTest
    , public ::testing::WithParamInterface<DetachCase>
{};

// The kernel removes the veth pair with the container's namespace, so the link can go between
// the detach's look and its removal: gone, it counts as removed; any other failure is reported.
TEST_P(BridgeNetworkDetachRootTest, TakesALinkAlreadyGoneAsRemovedAndReportsOtherFailures)
{
    const Ipv4Subnet subnet = runSync(m_network.setUp());
    const QString web = makeContainer("web");
    const ContainerNetworkNames names = ContainerNetworkNames::of(web);
    runSync(m_network.attach(web, *MacAddress::parse(u"66:2d:76:e2:85:a9"), subnet.address(7)));

    const QString link = names.hostInterface;
    const bool linkGone = GetParam().linkGone;
    // linkGone: the hook removes the host end of the veth with ip itself and lets the detach's
    // real command run against a missing link. Otherwise it answers the first command with exit
    // status 2 and an RTNETLINK message without running it, so the link stays.
    m_runner->beforeNext = [link, linkGone]() -> std::optional<core::CommandResult> {
        if (linkGone) {
            EXPECT_EQ(QProcess::execute(QStringLiteral("ip"),
                                        {QStringLiteral("link"), QStringLiteral("delete"), link}),
                      0);
            return std::nullopt;
        }
        core::CommandResult refused;
        refused.terminationStatus = 2;
        refused.errorOutput = QStringLiteral("RTNETLINK answers: Operation not permitted");
        return refused;
    };
    if (linkGone) {
        runSync(m_network.detach(web));
        EXPECT_FALSE(QFileInfo::exists(names.namespacePath));
        EXPECT_FALSE(hostInterfaces().contains(link));
    } else {
        try {
            runSync(m_network.detach(web));
            ADD_FAILURE() << "the failure was passed over";
        } catch (const NetworkCommandError &error) {
            // The error carries the command's error output as its reason.
            EXPECT_EQ(error.reason(), QStringLiteral("RTNETLINK answers: Operation not permitted"));
        }
        EXPECT_TRUE(hostInterfaces().contains(link));
    }
}

INSTANTIATE_TEST_SUITE_P(Detach,
                         BridgeNetworkDetachRootTest,
                         ::testing::Values(DetachCase{"LinkGone", true},
                                           DetachCase{"OtherFailure", false}),
                         testing::CaseName());

TEST_F(BridgeNetworkRootTest, AnInterfaceOfTheBridgesNameThatIsNoBridgeIsLeftAlone)
{
    // tavolen0 made as a veth, so an interface of the bridge's name exists but is no bridge.
    run(QStringLiteral("ip"),
        {QStringLiteral("link"),
         QStringLiteral("add"),
         QStringLiteral("tavolen0"),
         QStringLiteral("type"),
         QStringLiteral("veth"),
         QStringLiteral("peer"),
         QStringLiteral("name"),
         QStringLiteral("other0")});
    try {
        runSync(m_network.setUp());
        FAIL() << "no error";
    } catch (const NetworkError &error) {
        EXPECT_EQ(error.errorCase(), NetworkError::Case::NotABridge);
        EXPECT_EQ(error.description(),
                  QStringLiteral("The network interface tavolen0 exists and is not a bridge."));
    }
    // tearDown must not delete an interface it did not make.
    runSync(m_network.tearDown());
    EXPECT_TRUE(hostInterfaces().contains(QStringLiteral("tavolen0")));
}

TEST_F(BridgeNetworkRootTest, AttachNeedsASetUpNetwork)
{
    try {
        runSync(m_network.attach(makeContainer("web"),
                                 *MacAddress::parse(u"66:2d:76:e2:85:a9"),
                                 QHostAddress(QStringLiteral("10.213.0.2"))));
        FAIL() << "no error";
    } catch (const NetworkError &error) {
        // attach refuses before setUp has given the network a subnet.
        EXPECT_EQ(error.errorCase(), NetworkError::Case::NotSetUp);
    }
}

QStringList described(const QList<HostNetworkState::Route> &routes)
{
    QStringList lines;
    for (const HostNetworkState::Route &route : routes) {
        lines.append(route.toString());
    }
    // Sorted, so two sources that list the same routes in another order still compare equal.
    lines.sort();
    return lines;
}

TEST_F(BridgeNetworkRootTest, TheKernelTellsWhatIpShowsAndEachChangeOfARouteIsHeard)
{
    const Ipv4Subnet subnet = runSync(m_network.setUp());
    AddressLeases leases(m_state.path(), m_runtime.path(), subnet);
    const QString web = makeContainer("web");
    runSync(m_network.attach(web, *MacAddress::parse(u"66:2d:76:e2:85:a9"), leases.acquire(web)));
    ASSERT_TRUE(testing::addUplink());
    ASSERT_TRUE(testing::addRouteViaUplink(QStringLiteral("10.99.0.0/16")));
    int changes = 0;
    // Counts each change the watch reports; the callbacks run on the event loop, which
    // runEventsUntil turns below.
    const HostNetworkWatch watch([&changes] { ++changes; });

    const HostNetworkState told = HostNetworkWatch::read();
    // Kernel view and ip's view of interfaces, routes and resolvers must agree.
    const HostNetworkState shown = runSync(BridgeNetwork::readHostNetwork(m_runner));
    EXPECT_EQ(told.interfaces, shown.interfaces);
    EXPECT_EQ(described(told.routes), described(shown.routes));
    EXPECT_EQ(told.resolvers, shown.resolvers);
    EXPECT_TRUE(told.hasPorts(m_network.bridgeName()));
    EXPECT_TRUE(described(told.routes)
                    .contains(QStringLiteral("10.99.0.0/16 via 192.0.2.2 dev tvl-uplink")));

    ASSERT_TRUE(testing::addRouteViaUplink(QStringLiteral("10.98.0.0/16")));
    // A route added after the watch started must bring at least one callback within the polling
    // deadline.
    EXPECT_TRUE(testing::runEventsUntil([&changes] { return changes > 0; }));
}

// A route over the bridge's network takes the host's traffic for it as soon as the bridge gives
// up its address; the bridge, its ports and the host's route stay, and the next setUp() takes
// another network.
TEST_F(BridgeNetworkRootTest, AWithdrawnNetworkIsTheHostsRoutesAndTheNextSetUpMovesAway)
{
    const Ipv4Subnet subnet = runSync(m_network.setUp());
    AddressLeases leases(m_state.path(), m_runtime.path(), subnet);
    const QString web = makeContainer("web");
    const QHostAddress address = leases.acquire(web);
    runSync(m_network.attach(web, *MacAddress::parse(u"66:2d:76:e2:85:a9"), address));
    ASSERT_TRUE(testing::addUplink());
    // The /16 via the uplink is wider than the bridge's /24, so the container's address still goes
    // over the bridge, as the next assertion checks.
    ASSERT_TRUE(testing::addRouteViaUplink(QStringLiteral("10.213.0.0/16")));
    ASSERT_EQ(testing::routedThrough(address), m_network.bridgeName());

    // withdraw drops the bridge's address, and with it the /24 route, so the uplink's /16 takes
    // the address; the bridge and its port remain, but its NAT rules go.
    runSync(m_network.withdraw());

    EXPECT_EQ(testing::routedThrough(address), QString::fromLatin1(testing::uplinkName));
    EXPECT_EQ(m_network.subnet(), std::nullopt);
    EXPECT_FALSE(run(QStringLiteral("iptables-save"), {}).contains("TAVOLEN"));
    EXPECT_TRUE(HostNetworkWatch::read().hasPorts(m_network.bridgeName()));

    runSync(m_network.detach(web));
    // The next setUp must avoid any network that overlaps the /16 now routed elsewhere.
    const Ipv4Subnet moved = runSync(m_network.setUp());
    EXPECT_FALSE(moved.overlaps(*Ipv4Subnet::parse(u"10.213.0.0/16")))
        << moved.toString().toStdString();
    EXPECT_EQ(testing::routedThrough(address), QString::fromLatin1(testing::uplinkName));
    // The new gateway is the bridge's own address, so it is routed through lo.
    EXPECT_EQ(testing::routedThrough(moved.gateway()), QStringLiteral("lo"));
}

} // namespace

} // namespace tavolen::containers
