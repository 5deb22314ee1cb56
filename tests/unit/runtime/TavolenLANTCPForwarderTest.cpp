/*
 * Tests a TCP forwarder that listens on a port per project id and relays each accepted connection
 * to a target host and the port given at construction. Plain blocking POSIX sockets play both
 * sides: TargetServer accepts on its own threads and either echoes or answers after the client's
 * end of stream, and Client connects to the forwarder's port. Every socket gets send and receive
 * time-outs, so a stuck relay fails a test instead of hanging it. Tests start forwarding on port
 * 0, read back the chosen port, and poll connectionCount until relays have been torn down.
 */
#include "runtime/TavolenLANTCPForwarder.h"

#include "support/Polling.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace tavolen::runtime {

namespace {

using namespace std::chrono_literals;

// Builds an IPv4 address in network byte order; the text must be a dotted-quad literal, as
// inet_pton is not given host names.
sockaddr_in loopback(const char *address, quint16 port)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    inet_pton(AF_INET, address, &socketAddress.sin_addr);
    return socketAddress;
}

// Whole seconds only; the microsecond part is left 0, so any sub-second remainder of the deadline
// is dropped.
void setTimeouts(int fd)
{
    const timeval limit{
        std::chrono::duration_cast<std::chrono::seconds>(testing::generousDeadline).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A listening socket on a loopback address; port 0 picks a free one.
int listenOn(const char *address, quint16 port)
{
    // SO_REUSEADDR lets a test bind again quickly to a port that an earlier socket left in
    // TIME_WAIT.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in socketAddress = loopback(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&socketAddress), sizeof socketAddress) != 0
        || ::listen(fd, 128) != 0) {
        ::close(fd);
        // -1 tells callers that binding failed, for example when the port is already taken.
        return -1;
    }
    return fd;
}

// Reads the bound port back from the kernel, which is how a port-0 listener learns the port it
// got.
quint16 portOf(int fd)
{
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    return ntohs(bound.sin_port);
}

// The proxy container's stand-in: a blocking server on its own threads. Echo sends each chunk
// back as it arrives; ReplyAfterEnd answers only after the client finished sending, with the tag
// and the number of bytes it got. Either closes after the client finished.
class TargetServer
{
public:
    enum class Mode { Echo, ReplyAfterEnd };

    TargetServer(Mode mode,
                 QByteArray tag = {},
                 const char *address = "127.0.0.1",
                 quint16 port = 0)
        : m_mode(mode)
        , m_tag(std::move(tag))
        , m_fd(listenOn(address, port))
    {
        // With no listener no thread is started; the destructor still joins m_acceptor, and
        // joining a thread that never started throws std::system_error.
        if (m_fd >= 0) {
            m_acceptor = std::thread([this] { acceptLoop(); });
        }
    }

    // The order matters: shutting the listener down wakes the blocked accept4 so the acceptor can
    // be joined, after which no new peers or workers can be added. Then every peer is shut down to
    // wake workers blocked in recv, and only then are workers joined.
    ~TargetServer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_acceptor.join();
        {
            const std::lock_guard lock(m_lock);
            for (const int peer : m_peers) {
                ::shutdown(peer, SHUT_RDWR);
            }
        }
        for (std::thread &worker : m_workers) {
            worker.join();
        }
        ::close(m_fd);
    }

    TargetServer(const TargetServer &) = delete;
    TargetServer &operator=(const TargetServer &) = delete;
    TargetServer(TargetServer &&) = delete;
    TargetServer &operator=(TargetServer &&) = delete;

    [[nodiscard]] bool listening() const { return m_fd >= 0; }
    [[nodiscard]] quint16 port() const { return portOf(m_fd); }
    // Atomic, so a test thread can poll it while the acceptor thread is counting.
    [[nodiscard]] int accepted() const { return m_accepted; }

private:
    void acceptLoop()
    {
        for (;;) {
            // Returns an error once the destructor shuts the listener down, which ends the loop.
            const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                return;
            }
            ++m_accepted;
            setTimeouts(peer);
            // The lock guards m_peers and m_workers against the destructor walking them at the
            // same time.
            const std::lock_guard lock(m_lock);
            m_peers.push_back(peer);
            m_workers.emplace_back([this, peer] { serve(peer); });
        }
    }

    // Reads until end of stream, an error, or the receive time-out. Echo sends each chunk straight
    // back; ReplyAfterEnd counts bytes and replies afterwards, so an 18-byte request with tag "got
    // " is answered with "got 18".
    void serve(int peer) const
    {
        std::vector<char> buffer(65536);
        qint64 total = 0;
        for (;;) {
            const ssize_t received = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (received <= 0) {
                break;
            }
            total += received;
            if (m_mode == Mode::Echo
                && ::send(peer, buffer.data(), static_cast<size_t>(received), MSG_NOSIGNAL)
                       != received) {
                break;
            }
        }
        if (m_mode == Mode::ReplyAfterEnd) {
            const QByteArray reply = m_tag + QByteArray::number(total);
            ::send(peer, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
        }
        ::shutdown(peer, SHUT_WR);
    }

    Mode m_mode;
    QByteArray m_tag;
    int m_fd;
    std::atomic<int> m_accepted{0};
    std::mutex m_lock;
    std::list<int> m_peers;
    std::list<std::thread> m_workers;
    std::thread m_acceptor;
};

// A blocking client socket with time-outs, so a fault fails the test instead of hanging it.
class Client
{
public:
    explicit Client(quint16 port)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        setTimeouts(m_fd);
        const sockaddr_in target = loopback("127.0.0.1", port);
        // A refused connect leaves connected() false; the tests use this to check that nothing is
        // listening on a port.
        m_connected
            = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0;
    }
    ~Client() { ::close(m_fd); }

    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    Client(Client &&) = delete;
    Client &operator=(Client &&) = delete;

    [[nodiscard]] bool connected() const { return m_connected; }

    // Loops because send may take only part of the data; MSG_NOSIGNAL turns a peer reset into a
    // failed return instead of SIGPIPE.
    bool send(const QByteArray &bytes) const
    {
        qsizetype offset = 0;
        while (offset < bytes.size()) {
            const ssize_t sent = ::send(m_fd,
                                        bytes.constData() + offset,
                                        static_cast<size_t>(bytes.size() - offset),
                                        MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            offset += sent;
        }
        return true;
    }

    void finishSending() const { ::shutdown(m_fd, SHUT_WR); }

    // Reads `count` bytes, or up to the end of the stream with -1; stops early on an error.
    [[nodiscard]] QByteArray receive(qsizetype count = -1) const
    {
        QByteArray bytes;
        char buffer[65536];
        // With a count, each recv asks for no more than what is still missing, so bytes belonging
        // to a later reply are not consumed; e.g. count 4 after 3 bytes asks for 1.
        while (count < 0 || bytes.size() < count) {
            const size_t wanted
                = count < 0 ? sizeof buffer
                            : std::min(sizeof buffer, static_cast<size_t>(count - bytes.size()));
            const ssize_t received = ::recv(m_fd, buffer, wanted, 0);
            if (received <= 0) {
                break;
            }
            bytes.append(buffer, received);
        }
        return bytes;
    }

    // True when the peer closed: the stream ends (or is reset) without more bytes.
    [[nodiscard]] bool closedByPeer() const
    {
        char byte = 0;
        const ssize_t received = ::recv(m_fd, &byte, 1, 0);
        // A time-out also gives -1, but with a different errno, so a peer that stays open yields
        // false.
        return received == 0 || (received < 0 && errno == ECONNRESET);
    }

private:
    int m_fd;
    bool m_connected = false;
};

// Polls every 2 ms up to the shared deadline; needed because teardown of relays happens after the
// client has already seen its data.
bool eventually(const std::function<bool()> &condition)
{
    return testing::pollUntil(condition, testing::generousDeadline, 2ms);
}

// The same bytes on every run, so that a failure can be repeated.
QByteArray randomBytes(qsizetype size)
{
    // NOLINTNEXTLINE(bugprone-random-generator-seed): predictable on purpose
    std::mt19937 generator(7);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

const QUuid oneProject
    = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
const QUuid otherProject
    = QUuid::fromString(QStringLiteral("{7c9e6679-7425-40de-944b-e07fc1f90ae7}"));

class ForwarderTest : public ::testing::Test
{
protected:
    // Starts forwarding `id` on a free loopback port; returns the port.
    quint16 startForwarding(TavolenLANTCPForwarder &forwarder,
                            const QString &targetHost,
                            const QUuid &id = oneProject) const
    {
        // Port 0 lets the system choose a free port; 0 returned means no listener was registered,
        // and connecting to it then fails.
        forwarder.start(id, 0, targetHost);
        return forwarder.listeningPort(id).value_or(0);
    }
};

} // namespace

TEST_F(ForwarderTest, RelaysBytesBothWaysAtOnce)
{
    const TargetServer target(TargetServer::Mode::Echo);
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, target.port());
    const Client client(startForwarding(forwarder, QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(client.connected());

    // More than the socket buffers hold, so both directions are in flight together.
    const QByteArray payload = randomBytes(qsizetype{8} * 1024 * 1024);
    std::thread writer([&client, &payload] {
        client.send(payload);
        client.finishSending();
    });
    const QByteArray echoed = client.receive();
    writer.join();

    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);
    // Once both ends finish, every relay for the project must be gone.
    EXPECT_TRUE(eventually([&] { return forwarder.connectionCount(oneProject) == 0; }));
}

// A client that finishes sending still gets the whole answer, also through a host name.
TEST_F(ForwarderTest, PassesAHalfCloseOnAndKeepsTheAnswerFlowing)
{
    const TargetServer target(TargetServer::Mode::ReplyAfterEnd, "got ");
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, target.port());
    // The same project id is started again for each host, covering both an address literal and a
    // name that must be looked up.
    for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        SCOPED_TRACE(host.toStdString());
        const Client client(startForwarding(forwarder, host));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
        client.finishSending();
        // "GET / HTTP/1.0\r\n\r\n" is 18 bytes, so the reply proves the target saw every byte and
        // the half-close, and its answer still came back.
        EXPECT_EQ(client.receive(), QByteArray("got 18"));
        EXPECT_TRUE(eventually([&] { return forwarder.connectionCount(oneProject) == 0; }));
    }
}

TEST_F(ForwarderTest, RelaysManyConnectionsAtOnce)
{
    const TargetServer target(TargetServer::Mode::Echo);
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, target.port());
    const quint16 port = startForwarding(forwarder, QStringLiteral("127.0.0.1"));
    constexpr int count = 64;

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected());
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(clients[i]->send("client " + QByteArray::number(i)));
    }
    // Reads in reverse order of sending, so each relay must carry its own data independently of
    // the others.
    for (int i = count - 1; i >= 0; --i) {
        const QByteArray expected = "client " + QByteArray::number(i);
        EXPECT_EQ(clients[i]->receive(expected.size()), expected);
    }
    // Two per relayed client, so 64 open clients give 128.
    EXPECT_EQ(forwarder.connectionCount(oneProject), 2 * count);

    // Destroying the clients closes their sockets, and their relays must then wind down.
    clients.clear();
    EXPECT_TRUE(eventually([&] { return forwarder.connectionCount(oneProject) == 0; }));
}

TEST_F(ForwarderTest, StopClosesTheListenerAndEveryRelay)
{
    const TargetServer target(TargetServer::Mode::Echo);
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, target.port());
    const quint16 port = startForwarding(forwarder, QStringLiteral("127.0.0.1"));
    const quint16 otherPort = startForwarding(forwarder, QStringLiteral("127.0.0.1"), otherProject);
    const Client client(port);
    const Client other(otherPort);
    ASSERT_TRUE(client.send("ping"));
    ASSERT_EQ(client.receive(4), QByteArray("ping"));
    ASSERT_TRUE(other.send("pong"));
    ASSERT_EQ(other.receive(4), QByteArray("pong"));

    forwarder.stop(oneProject);

    // The relay for oneProject is closed even though the target is still up.
    EXPECT_TRUE(client.closedByPeer());
    // The listener is gone as well, so a new connection is refused.
    EXPECT_FALSE(Client(port).connected());
    EXPECT_EQ(forwarder.listeningPort(oneProject), std::nullopt);
    EXPECT_EQ(forwarder.connectionCount(oneProject), 0);
    // The other oneProject is untouched, and stopping twice does nothing.
    forwarder.stop(oneProject);
    // otherProject's relay still carries traffic after both stops of oneProject.
    ASSERT_TRUE(other.send("again"));
    EXPECT_EQ(other.receive(5), QByteArray("again"));
}

TEST_F(ForwarderTest, AddressInUseFailsTheStart)
{
    const TargetServer target(TargetServer::Mode::Echo);
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, target.port());
    const quint16 taken = startForwarding(forwarder, QStringLiteral("127.0.0.1"));

    try {
        // taken is the port oneProject is already listening on, so binding it again for another id
        // must fail.
        forwarder.start(otherProject, taken, QStringLiteral("127.0.0.1"));
        FAIL() << "a second listener on the port started";
    } catch (const LANListenerError &error) {
        EXPECT_EQ(error.systemError(), EADDRINUSE);
        EXPECT_EQ(error.description(),
                  QStringLiteral("Could not listen on port %1 for LAN Access: Address already in "
                                 "use.")
                      .arg(taken));
    }
    // A failed start registers nothing for otherProject and leaves oneProject's listener in place.
    EXPECT_EQ(forwarder.listeningPort(otherProject), std::nullopt);
    EXPECT_EQ(forwarder.listeningPort(oneProject), taken);
}

TEST_F(ForwarderTest, InvalidPortFailsAfterStoppingTheEarlierListener)
{
    const TargetServer target(TargetServer::Mode::Echo);
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, target.port());
    // 70000 is above the 16-bit port range and -1 is negative; both are rejected, and the error
    // reports the port as given.
    for (const qint64 port : {qint64{70000}, qint64{-1}}) {
        const quint16 earlier = startForwarding(forwarder, QStringLiteral("127.0.0.1"));
        std::optional<TavolenLANTCPForwarder::Error> failure;
        try {
            forwarder.start(oneProject, port, QStringLiteral("127.0.0.1"));
        } catch (const TavolenLANTCPForwarder::Error &error) {
            failure = error;
        }
        // The earlier listener for the same id is gone even though the new start failed.
        EXPECT_EQ(forwarder.listeningPort(oneProject), std::nullopt);
        EXPECT_FALSE(Client(earlier).connected());
        ASSERT_TRUE(failure.has_value()) << "started on port " << port;
        EXPECT_EQ(failure->port(), port);
        EXPECT_EQ(failure->description(), QStringLiteral("Invalid LAN port: %1.").arg(port));
    }
}

// A second start on the same port ends the first forwarding before it binds again.
TEST_F(ForwarderTest, RestartsOnTheSamePortForAnotherTarget)
{
    const TargetServer first(TargetServer::Mode::ReplyAfterEnd, "first ");
    const TargetServer second(
        TargetServer::Mode::ReplyAfterEnd, "second ", "127.0.0.2", first.port());
    ASSERT_TRUE(second.listening());
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, first.port());
    const quint16 port = startForwarding(forwarder, QStringLiteral("127.0.0.1"));
    const Client earlier(port);
    // Waits until the earlier connection has reached the first target, so the restart has a live
    // relay to end.
    ASSERT_TRUE(eventually([&] { return first.accepted() == 1; }));

    forwarder.start(oneProject, port, QStringLiteral("127.0.0.2"));

    EXPECT_TRUE(earlier.closedByPeer());
    const Client client(port);
    ASSERT_TRUE(client.send("abc"));
    client.finishSending();
    // "abc" is 3 bytes, and the "second" tag proves the new connection went to 127.0.0.2.
    EXPECT_EQ(client.receive(), QByteArray("second 3"));
}

TEST_F(ForwarderTest, UnreachableTargetClosesTheClient)
{
    // Binds to get a free port and then closes it, so connecting to that port is refused.
    const int closedFd = listenOn("127.0.0.1", 0);
    const quint16 closedPort = portOf(closedFd);
    ::close(closedFd);
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, closedPort);
    const Client client(startForwarding(forwarder, QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(client.connected());

    // The forwarder accepts the client first, then closes it when it cannot reach the target.
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(eventually([&] { return forwarder.connectionCount(oneProject) == 0; }));
}

} // namespace tavolen::runtime
