/*
 * Exercises the runtime service listener's connection limits over a real Unix socket in a
 * temporary folder. The limits covered are deadlines for unfinished requests, a maximum request
 * size, a cap on unfinished connections, reading only what the running request needs, and what
 * happens when the process runs out of file descriptors. Each fixture test builds a
 * RuntimeServiceListener through listen() with its own limits. It talks to the listener through
 * RawPeer, a nonblocking client that sends raw frames of a four-byte big-endian length followed by
 * a body, and then checks what the peer received and which lines were logged. All waiting is done
 * by turning the event loop with runEventsUntil or pumpFor, never by blocking calls. Separate
 * parameterised tests call answerRuntimeServiceMessage and oneLine directly to check the log line
 * format.
 */
#include "core/Project.h"
#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"
#include "service/RuntimeServiceListener.h"
#include "service/RuntimeServicePeerCheck.h"
#include "service/RuntimeServiceSocket.h"

#include "support/CaseName.h"
#include "support/FakeDevelopmentRuntime.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavolen::service {

namespace {

using namespace std::chrono_literals;
using protocol::TavolenRuntimeServiceRequest;
using protocol::TavolenRuntimeServiceResponse;
using Request = TavolenRuntimeServiceRequest;
using Response = TavolenRuntimeServiceResponse;

using testing::runEventsUntil;

// Runs the event loop for the whole of `time`: the predicate is never true, so the result carries
// no meaning and is dropped.
void pumpFor(std::chrono::milliseconds time)
{
    (void)runEventsUntil([] { return false; }, time);
}

QByteArray header(quint32 length)
{
    // Exactly four bytes, all overwritten on the next line, so the buffer needs no initial value.
    QByteArray bytes(4, Qt::Uninitialized);
    // Writes the length most significant byte first, so header(100) gives the bytes 00 00 00 64.
    qToBigEndian(length, bytes.data());
    return bytes;
}

QByteArray frame(const QByteArray &message)
{
    // The prefix carries the body's own byte count, which is the framing the service reads and
    // RawPeer::reply() parses.
    return header(quint32(message.size())) + message;
}

// A ping of exactly `size` bytes: the padding is a member the decoder ignores.
QByteArray pingOfSize(qsizetype size)
{
    // The prefix is 34 bytes and the suffix 3, so pingOfSize(1024) pads with 987 'x' characters
    // and pingOfSize(1025) with 988.
    const QByteArray prefix = R"({"ping":{"clientVersion":3,"pad":")";
    const QByteArray suffix = R"("}})";
    return prefix + QByteArray(size - prefix.size() - suffix.size(), 'x') + suffix;
}

core::Project project()
{
    core::Project made;
    // Fixed values make the project id in the expected log lines of LoggedRequestTest predictable.
    made.id = QUuid(QStringLiteral("{0F8FAD5B-D9CB-469F-A165-70867728950E}"));
    made.name = QStringLiteral("site");
    made.directoryURL = QUrl::fromLocalFile(QStringLiteral("/srv/site"));
    made.localDomain = QStringLiteral("site.test");
    made.environmentID = QStringLiteral("apache-php-8.4");
    made.createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    return made;
}

// A peer that speaks the socket by hand: sends any bytes, never more than asked, and reads
// without blocking.
class RawPeer
{
public:
    // Connects at once, so the connection counts against the listener from the moment the
    // constructor returns.
    explicit RawPeer(const QString &path)
        : m_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        // EXPECT rather than ASSERT, because a constructor cannot return early from the test.
        EXPECT_GE(m_socket, 0);
        connectTo(path);
    }
    // Only the socket, connected later: for when no descriptor can be made in between.
    RawPeer()
        : m_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        EXPECT_GE(m_socket, 0);
    }
    // Copying is deleted because each RawPeer owns its descriptor and closes it in the destructor.
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;
    ~RawPeer() { ::close(m_socket); }

    void connectTo(const QString &path)
    {
        const QByteArray encoded = QFile::encodeName(path);
        // Zero-initialising the address leaves sun_path terminated after the copied path bytes.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's cast
        EXPECT_EQ(::connect(m_socket, reinterpret_cast<const sockaddr *>(&address), sizeof address),
                  0)
            << std::strerror(errno);
    }

    // Sends all of `bytes`, running the event loop while the socket is full.
    void send(const QByteArray &bytes)
    {
        // Counts bytes already taken, so each retry offers only the remainder of `bytes`.
        qsizetype sent = 0;
        EXPECT_TRUE(runEventsUntil([&] {
            sent += offer(bytes.mid(sent));
            return sent == bytes.size();
        })) << "sent "
            << sent << " of " << bytes.size();
    }

    // Sends what the socket takes now; the byte count.
    qsizetype offer(const QByteArray &bytes) const
    {
        const ssize_t sent = ::send(
            m_socket, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket (EAGAIN) or any error returns -1, which is reported as 0 so callers simply
        // offer again later.
        return sent > 0 ? sent : 0;
    }

    // Reads what has come; true once the service has closed the connection.
    bool closed()
    {
        char buffer[4096];
        for (;;) {
            // Drains everything already buffered into m_received before judging, so reply() and
            // received() see every byte that arrived.
            const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                m_received.append(buffer, got);
                continue;
            }
            // A return of 0 is the service's orderly close; a negative return with EAGAIN or
            // EWOULDBLOCK means the connection is still open with nothing pending; any other error
            // counts as closed.
            return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

    // The whole reply, once it has come.
    std::optional<Response> reply()
    {
        (void)closed();
        // Fewer than four bytes means the length header itself has not fully arrived.
        if (m_received.size() < 4) {
            return std::nullopt;
        }
        // With a length of 20, the reply is complete only once 24 bytes have arrived; any bytes
        // after the frame are ignored.
        const qsizetype length = qFromBigEndian<quint32>(m_received.constData());
        if (m_received.size() < 4 + length) {
            return std::nullopt;
        }
        return protocol::decodeResponse(m_received.mid(4, length));
    }

    [[nodiscard]] const QByteArray &received() const { return m_received; }

private:
    int m_socket;
    QByteArray m_received;
};

// Sends a ping and waits for its reply.
std::optional<Response> ping(const QString &path)
{
    // Opens a fresh connection for each call; the peer closes when this function returns, so the
    // connection never lingers as an unfinished one.
    RawPeer peer(path);
    peer.send(frame(protocol::encode(Request{Request::Ping{3}})));
    std::optional<Response> reply;
    (void)runEventsUntil([&] { return (reply = peer.reply()).has_value(); });
    return reply;
}

// The reply that every answered ping in these tests is compared against.
const Response ready{Response::Ready{3}};

// While alive, this process cannot make one more file descriptor: the soft limit sits at the
// lowest free descriptor number.
class NoFreeDescriptor
{
public:
    // Descriptors the process already holds stay usable; only new ones fail, because every new
    // descriptor gets a number at least as high as the lowest free one.
    NoFreeDescriptor()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_previous);
        rlimit limit = m_previous;
        // For example, with descriptors 0 to 5 open the probe is 6, so the soft limit becomes 6
        // and any attempt to create a descriptor, including accept, fails.
        limit.rlim_cur = lowestFreeDescriptor();
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    NoFreeDescriptor(const NoFreeDescriptor &) = delete;
    NoFreeDescriptor &operator=(const NoFreeDescriptor &) = delete;
    // Restores the saved limits so later tests, and the delayed accept in the tests that use this
    // class, can create descriptors again.
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &m_previous); }

private:
    static rlim_t lowestFreeDescriptor()
    {
        // dup returns the lowest unused descriptor number; it is closed at once, since only its
        // number is wanted.
        const int probe = ::dup(STDIN_FILENO);
        ::close(probe);
        return rlim_t(probe);
    }

    rlimit m_previous{};
};

// A listener on a socket in a temporary folder that admits this test program, over a runtime in
// memory, with its log kept.
class ConnectionLimitsTest : public ::testing::Test
{
protected:
    // Replaces any earlier listener; by default only programs in this test binary's folder pass
    // the peer check, and the peer must run under the current user.
    void listen(RuntimeServiceConnectionLimits limits,
                QStringList installationFolders = {QCoreApplication::applicationDirPath()})
    {
        // The log callback captures m_lines by value, so the list outlives the fixture if a
        // connection logs after the test ends.
        m_listener = std::make_unique<RuntimeServiceListener>(
            listenOnRuntimeServiceSocket(socketPath(), ::getuid(), ::getgid()),
            RuntimeServicePeerCheck(::getuid(), std::move(installationFolders)),
            m_handler,
            [lines = m_lines](const QString &line) { lines->append(line); },
            limits);
    }

    [[nodiscard]] QString socketPath() const
    {
        return m_folder.filePath(QStringLiteral("runtime.sock"));
    }

    // The log lines that match `pattern`.
    [[nodiscard]] QStringList logged(const QString &pattern) const
    {
        // Uses a regular-expression search, so a pattern must anchor with ^ and $ to match a whole
        // line.
        return m_lines->filter(QRegularExpression(pattern));
    }

    // The lines that match `pattern`, once at least `count` have been written: a dropped
    // connection's line is written when its coroutine next runs.
    [[nodiscard]] QStringList awaitLogged(const QString &pattern, qsizetype count = 1) const
    {
        (void)runEventsUntil([&] { return logged(pattern).size() >= count; });
        // Keeps running briefly after the count is reached, so any extra matching lines are
        // written and included in the returned list, which lets callers check exact counts.
        pumpFor(20ms);
        return logged(pattern);
    }

    [[nodiscard]] std::string log() const { return m_lines->join(u'\n').toStdString(); }

    testing::TemporaryFolder m_folder;
    std::shared_ptr<testing::FakeDevelopmentRuntime> m_runtime
        = std::make_shared<testing::FakeDevelopmentRuntime>();
    std::shared_ptr<TavolenRuntimeServiceRequestHandler> m_handler
        = std::make_shared<TavolenRuntimeServiceRequestHandler>(m_runtime, m_runtime);
    // Shared with the log: a connection may end after its test, when the event loop next runs.
    std::shared_ptr<QStringList> m_lines = std::make_shared<QStringList>();
    // Stays null until listen() is called; each test calls it first with the limits it needs.
    std::unique_ptr<RuntimeServiceListener> m_listener;
};

// One parameter per way of leaving a request incomplete; `name` becomes the test-case suffix
// through CaseName.
struct UnfinishedCase
{
    std::string name;
    QByteArray sent;
};

class UnfinishedRequestTest
    : public ConnectionLimitsTest
    , public ::testing::WithParamInterface<UnfinishedCase>
{};

TEST_P(UnfinishedRequestTest, IsDroppedAtTheDeadlineAndTheServiceGoesOn)
{
    // Only the deadline is set; the remaining limits keep whatever defaults
    // RuntimeServiceConnectionLimits provides.
    listen({.requestDeadline = 100ms});
    RawPeer idle(socketPath());
    idle.send(GetParam().sent);

    // The connection must be closed by the service with nothing written back, which the next line
    // checks.
    EXPECT_TRUE(runEventsUntil([&] { return idle.closed(); })) << "still open";
    EXPECT_TRUE(idle.received().isEmpty());
    EXPECT_EQ(
        awaitLogged(QStringLiteral("^dropped process %1 .*: sent no whole request within 100 ms$")
                        .arg(::getpid()))
            .size(),
        1)
        << log();
    // An incomplete request must never reach the runtime.
    EXPECT_TRUE(m_runtime->calls.isEmpty());
    // A fresh ping still succeeding shows the dropped connection did not stop the listener.
    EXPECT_EQ(ping(socketPath()), ready);
}

INSTANTIATE_TEST_SUITE_P(ConnectionLimits,
                         UnfinishedRequestTest,
                         ::testing::Values(UnfinishedCase{"NothingSent", {}},
                                           UnfinishedCase{"PartOfTheHeader", header(100).left(3)},
                                           UnfinishedCase{"HeaderOnly", header(100)},
                                           UnfinishedCase{"PartOfTheBody",
                                                          header(100) + QByteArray(40, '{')}),
                         testing::CaseName());

// `answered` separates a request that should be served from one that should be closed without a
// reply.
struct SizeCase
{
    std::string name;
    QByteArray sent;
    bool answered;
};

class RequestSizeTest
    : public ConnectionLimitsTest
    , public ::testing::WithParamInterface<SizeCase>
{};

TEST_P(RequestSizeTest, ARequestOverTheLimitIsClosedUnreadAndUnanswered)
{
    // The deadline is far away: a connection closed now was closed for its size.
    listen({.requestDeadline = 60s, .maximumRequestSize = 1024});
    RawPeer peer(socketPath());
    peer.send(GetParam().sent);

    std::optional<Response> reply;
    // Stops at the first of a full reply or a close, because a rejected request produces no reply
    // at all.
    ASSERT_TRUE(runEventsUntil([&] { return (reply = peer.reply()) || peer.closed(); }));
    if (GetParam().answered) {
        EXPECT_EQ(reply, ready);
        return;
    }
    EXPECT_TRUE(peer.received().isEmpty());
    EXPECT_EQ(awaitLogged(QStringLiteral("^dropped process %1 .*: its request is over the limit of "
                                         "1024 bytes$")
                              .arg(::getpid()))
                  .size(),
              1)
        << log();
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionLimits,
    RequestSizeTest,
    ::testing::Values(SizeCase{"PingAtTheLimit", frame(pingOfSize(1024)), true},
                      SizeCase{"PingOneByteOver", frame(pingOfSize(1025)), false},
                      SizeCase{"HeaderOfTheProtocolsLimitAlone",
                               header(quint32(protocol::maximumMessageSize)),
                               false}),
    testing::CaseName());

TEST_F(ConnectionLimitsTest, ANewPeerDropsTheOldestUnfinishedOneAtTheLimit)
{
    // The long deadline rules out the deadline as the cause of any drop this test observes.
    listen({.requestDeadline = 60s, .maximumUnfinishedConnections = 4});
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawPeer>(socketPath()));
        // The pause lets each idle peer be accepted before the next one connects, so their order
        // of age is known.
        pumpFor(20ms);
    }

    // The ping is the fifth connection, so reaching the cap of four drops idle[0], the oldest
    // unfinished one.
    EXPECT_EQ(ping(socketPath()), ready) << log();
    EXPECT_TRUE(runEventsUntil([&] { return idle[0]->closed(); })) << "the oldest stays";
    // With idle[1] to idle[4] open, four unfinished connections are at the cap again, so the next
    // ping must drop idle[1].
    idle.push_back(std::make_unique<RawPeer>(socketPath()));
    pumpFor(20ms);
    EXPECT_EQ(ping(socketPath()), ready) << log();
    EXPECT_TRUE(runEventsUntil([&] { return idle[1]->closed(); })) << "the next oldest stays";
    pumpFor(50ms);
    // Only the two oldest may go; idle[2] to idle[4] must still be open after the extra pump.
    for (std::size_t i = 2; i < idle.size(); ++i) {
        EXPECT_FALSE(idle[i]->closed()) << "a younger peer was dropped: " << i;
    }
    EXPECT_EQ(awaitLogged(QStringLiteral("^dropped .*: its unfinished request was the oldest of 4 "
                                         "when another peer came$"),
                          2)
                  .size(),
              2)
        << log();
}

TEST_F(ConnectionLimitsTest, AFloodOfIdlePeersDoesNotShutOutAPing)
{
    // One hundred idle peers far exceed the cap of eight, so the ping succeeds only if the oldest
    // ones keep being dropped as new peers arrive.
    listen({.requestDeadline = 60s, .maximumUnfinishedConnections = 8});
    std::vector<std::unique_ptr<RawPeer>> idle;
    idle.reserve(100);
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<RawPeer>(socketPath()));
    }
    EXPECT_EQ(ping(socketPath()), ready) << log();
}

TEST_F(ConnectionLimitsTest, NothingBeyondTheRequestIsTakenWhileItRuns)
{
    listen({.maximumRequestSize = 4096});
    // Holding the state call keeps the request running, so the service has no reason to read
    // anything that follows it.
    m_runtime->hold(QStringLiteral("state"));
    RawPeer peer(socketPath());
    peer.send(frame(protocol::encode(Request{Request::State{project()}})));
    // The request has reached the runtime once a call is recorded.
    ASSERT_TRUE(runEventsUntil([&] { return !m_runtime->calls.isEmpty(); }));

    // The peer goes on writing while its request runs: the service must not read it all.
    const qsizetype flood = qsizetype(16) * 1024 * 1024;
    const QByteArray chunk(qsizetype(64) * 1024, 'x');
    qsizetype taken = 0;
    int idleRounds = 0;
    // Stops after 16 MiB have been taken, or after 20 rounds in a row in which the socket took
    // nothing, meaning the buffers are full.
    while (taken < flood && idleRounds < 20) {
        const qsizetype sent = peer.offer(chunk);
        taken += sent;
        idleRounds = sent > 0 ? 0 : idleRounds + 1;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Socket buffers on their own take much less than 2 MiB, so a larger total means the service
    // kept reading during the request.
    EXPECT_LT(taken, qsizetype(2) * 1024 * 1024) << "the service read what it does not need";

    // Releasing the held call lets the request finish; its reply must still arrive intact despite
    // the unread bytes behind it.
    m_runtime->release(QStringLiteral("state"));
    std::optional<Response> reply;
    EXPECT_TRUE(runEventsUntil([&] { return (reply = peer.reply()).has_value(); }));
    EXPECT_EQ(reply, Response{Response::State{core::ProjectState::stopped()}});
}

TEST_F(ConnectionLimitsTest, OutOfDescriptorsItPausesInsteadOfSpinningAndGoesOnAfterwards)
{
    // The default constructor below makes the socket before any limit is lowered, so only the
    // listener's accept runs out of descriptors.
    listen({.requestDeadline = 60s, .acceptPause = 50ms});
    RawPeer waiting;
    // How often the event loop is about to wait in that second: a few hundred times with the
    // turns of pumpFor() and a pause every 50 ms, whatever the machine; tens of thousands of
    // times when the listener spins on accept, even on a busy one.
    int waits = 0;
    // Counts each time the dispatcher is about to wait; a listener that retries accept without
    // pausing keeps waking the loop.
    const QMetaObject::Connection counting
        = QObject::connect(QAbstractEventDispatcher::instance(),
                           &QAbstractEventDispatcher::aboutToBlock,
                           [&waits] { ++waits; });
    {
        const NoFreeDescriptor noFreeDescriptor;
        waiting.connectTo(socketPath());
        waiting.send(frame(protocol::encode(Request{Request::Ping{3}})));
        // For one full second accept keeps failing, and the listener should pause every 50 ms
        // instead of retrying at once.
        pumpFor(1000ms);
    }
    QObject::disconnect(counting);
    EXPECT_LT(waits, 2000) << "the listener spins on accept";
    // Only one pause line is expected, however many pauses occur.
    EXPECT_EQ(logged(QStringLiteral("^accepting paused: ")).size(), 1) << log();

    std::optional<Response> reply;
    // The ping still gets its answer once the limit is restored, so the peer waiting for accept
    // was not lost.
    EXPECT_TRUE(runEventsUntil([&] { return (reply = waiting.reply()).has_value(); }));
    EXPECT_EQ(reply, ready);
}

TEST_F(ConnectionLimitsTest, OutOfDescriptorsANewPeerTakesTheOldestUnfinishedOnesPlace)
{
    // Only the deadline is set, and it is long enough to rule out the deadline as a cause.
    listen({.requestDeadline = 60s});
    RawPeer idle(socketPath());
    // The ping's reply shows that the listener had already accepted the earlier idle peer as well.
    EXPECT_EQ(ping(socketPath()), ready) << "the idle peer is accepted before this ping";

    RawPeer waiting;
    std::optional<Response> reply;
    {
        const NoFreeDescriptor noFreeDescriptor;
        // Connecting needs no new descriptor here, because `waiting` created its socket before the
        // limit was lowered.
        waiting.connectTo(socketPath());
        waiting.send(frame(protocol::encode(Request{Request::Ping{3}})));
        EXPECT_TRUE(runEventsUntil([&] { return (reply = waiting.reply()).has_value(); }));
    }
    EXPECT_EQ(reply, ready);
    // Making room meant closing the only unfinished connection, which was the idle peer.
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(awaitLogged(QStringLiteral("^dropped .*no file descriptor left$")).size(), 1)
        << log();
}

struct LoggedCase
{
    std::string name;
    QByteArray message;
    // Optional setup applied to the fake runtime before the request runs; an empty function leaves
    // it unchanged.
    std::function<void(testing::FakeDevelopmentRuntime &)> arrange;
    // The line without its time, which follows as " in <n> ms".
    QString line;
};

class LoggedRequestTest : public ::testing::TestWithParam<LoggedCase>
{};

TEST_P(LoggedRequestTest, EachRequestIsOneLineWithKindProjectOutcomeAndTime)
{
    // No socket is involved: the message goes straight to answerRuntimeServiceMessage, which is
    // run to completion by runSync.
    auto runtime = std::make_shared<testing::FakeDevelopmentRuntime>();
    if (GetParam().arrange) {
        GetParam().arrange(*runtime);
    }
    auto handler = std::make_shared<TavolenRuntimeServiceRequestHandler>(runtime, runtime);
    QStringList lines;
    (void)testing::runSync(answerRuntimeServiceMessage(
        handler, GetParam().message, [&](const QString &line) { lines.append(line); }));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^%1 in \\d+ ms$").arg(QRegularExpression::escape(GetParam().line)))
            .match(lines.first())
            .hasMatch())
        << lines.first().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionLimits,
    LoggedRequestTest,
    ::testing::Values(
        LoggedCase{"Ping", protocol::encode(Request{Request::Ping{3}}), {}, "ping: ready"},
        LoggedCase{"State",
                   protocol::encode(Request{Request::State{project()}}),
                   {},
                   "state for project 0f8fad5b-d9cb-469f-a165-70867728950e: state"},
        LoggedCase{"FailedStartKeepsItsMessageOutOfTheLog",
                   protocol::encode(Request{Request::Start{project()}}),
                   [](testing::FakeDevelopmentRuntime &runtime) {
                       runtime.failOn(
                           QStringLiteral("pull"),
                           std::make_exception_ptr(core::Error(QStringLiteral("token=secret"))));
                   },
                   "start for project 0f8fad5b-d9cb-469f-a165-70867728950e: failure"},
        LoggedCase{"Undecodable", "\x01garbage", {}, "undecodable request of 8 bytes: failure"}),
    testing::CaseName());

TEST_F(ConnectionLimitsTest, ARefusedPeerIsLoggedWithItsProcessUserAndProgram)
{
    // The only allowed folder is one that this test binary is not in, so the peer check refuses
    // the connection.
    listen({}, {m_folder.filePath(QStringLiteral("elsewhere"))});
    RawPeer refused(socketPath());
    refused.send(frame(protocol::encode(Request{Request::Ping{3}})));
    EXPECT_TRUE(runEventsUntil([&] { return refused.closed(); }));
    EXPECT_TRUE(refused.received().isEmpty());
    // The refusal must be the only line logged: no request line follows, because the request is
    // never read.
    EXPECT_EQ(*m_lines,
              QStringList{QStringLiteral("refused process %1 of user %2 (%3)")
                              .arg(::getpid())
                              .arg(::getuid())
                              .arg(QCoreApplication::applicationFilePath())});
}

struct LineCase
{
    std::string name;
    QString text;
    QString line;
};

class OneLineTest : public ::testing::TestWithParam<LineCase>
{};

TEST_P(OneLineTest, ControlCharactersCannotStartALine)
{
    // Each control character becomes a visible escape, so no text can start a new line in the log.
    EXPECT_EQ(oneLine(GetParam().text), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeServiceLog,
    OneLineTest,
    ::testing::Values(
        LineCase{"Plain", "/opt/tavolen/bin/tavolen", "/opt/tavolen/bin/tavolen"},
        LineCase{"NewlineAndReturn", "a\nrefused b\r", "a\\nrefused b\\r"},
        LineCase{"OtherControls", QString::fromUtf8("t\tx\x1b[2J\u2028"), "t\\tx\\x1b[2J\\x2028"},
        LineCase{"NonAsciiStays", QString::fromUtf8("caf\u00e9"), QString::fromUtf8("caf\u00e9")}),
    testing::CaseName());

} // namespace

} // namespace tavolen::service
