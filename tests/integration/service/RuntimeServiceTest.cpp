/*
 * Integration tests that start the runtime service as a process of its own and talk to it over its
 * Unix socket, one request per connection. The parameterized exchange cases send raw bytes and
 * compare the decoded reply with an expected response; for malformed input, that response is built
 * by running the decoder itself. The other tests cover what should not stop the service from
 * answering: a peer that leaves mid-message, many idle peers under a low file limit, and an
 * oversized request. They also cover its standard error lines, its refusal of LAN access on a
 * privileged port, and a listening socket handed over as descriptor 3.
 */
#include "core/Error.h"

#include "RuntimeServiceFixture.h"
#include "support/CaseName.h"
#include "support/Polling.h"
#include "support/PrintTo.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tavolen::testing {

namespace {

using protocol::TavolenRuntimeServiceRequest;
using protocol::TavolenRuntimeServiceResponse;
using Request = TavolenRuntimeServiceRequest;
using Response = TavolenRuntimeServiceResponse;
using namespace std::chrono_literals;

// What the service must answer to bytes that are no request: the decoder's own text.
Response decodingFailure(const QByteArray &bytes)
{
    // Takes the expected failure text from the decoder itself, so the test follows the decoder's
    // wording instead of copying it.
    try {
        (void)protocol::decodeRequest(bytes);
    } catch (const core::Error &error) {
        return Response{Response::Failure{error.description()}};
    }
    // Bytes that decode are a broken case; the test fails here, and the Completed response
    // returned below is then compared like any other.
    ADD_FAILURE() << "decodes: " << bytes.toStdString();
    return Response{Response::Completed{}};
}

struct ExchangeCase
{
    std::string name;
    QByteArray message;
    Response expected;
};

class RuntimeServiceExchangeTest : public ::testing::TestWithParam<ExchangeCase>
{};

TEST_P(RuntimeServiceExchangeTest, AnswersOneRequestPerConnection)
{
    // Each case gets a fresh service, so no case sees state left by another.
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()});
    const QByteArray reply = runSync(exchange(service.socketPath(), GetParam().message));
    EXPECT_EQ(protocol::decodeResponse(reply), GetParam().expected) << reply.toStdString();
}

// Keys are case-sensitive: "NoCase" differs from "Ping" only by its capital P and must fail.
// "WrongVersion" sends client version 2, which must not get Ready. "Garbage" starts with a byte
// that is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    RuntimeService,
    RuntimeServiceExchangeTest,
    ::testing::Values(
        ExchangeCase{"Ping", R"({"ping":{"clientVersion":3}})", Response{Response::Ready{3}}},
        ExchangeCase{"WrongVersion",
                     R"({"ping":{"clientVersion":2}})",
                     Response{Response::Failure{
                         QStringLiteral("Runtime service protocol version mismatch.")}}},
        ExchangeCase{"Garbage", "\xff{ not json", decodingFailure("\xff{ not json")},
        ExchangeCase{"NoCase",
                     R"({"Ping":{"clientVersion":3}})",
                     decodingFailure(R"({"Ping":{"clientVersion":3}})")},
        ExchangeCase{"StateOfAnUnknownProject",
                     protocol::encode(Request{Request::State{unknownProject()}}),
                     Response{Response::State{core::ProjectState::stopped()}}}),
    CaseName());

TEST(RuntimeService, KeepsServingAfterAConnectionLeavesWithoutAWholeMessage)
{
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()});
    {
        QLocalSocket leaving;
        leaving.connectToServer(service.socketPath());
        ASSERT_TRUE(leaving.waitForConnected(int(generousDeadline.count())));
        // Three bytes, fewer than a whole message; leaving the block destroys the socket, so the
        // service sees the peer close mid-read.
        leaving.write(QByteArray("\x00\x00\x01", 3));
        leaving.waitForBytesWritten(5000);
    }
    // A ping on a new connection answering Ready shows the service outlived the abandoned one.
    EXPECT_EQ(send(service.socketPath(), Request{Request::Ping{3}}), Response{Response::Ready{3}});
}

TEST(RuntimeService, RefusesAProgramOfAnotherInstallationBeforeReadingIt)
{
    // This test program lies neither beside the service nor in the application folder.
    RuntimeServiceProcess service(
        {QStringLiteral("--application-folder"), QStringLiteral("/nonexistent")});
    // The service drops the connection without a reply, which exchange reports by throwing.
    EXPECT_THROW(
        (void)runSync(exchange(service.socketPath(), protocol::encode(Request{Request::Ping{3}}))),
        protocol::RuntimeServiceConnectionError);
}

// A ping of about 16 MiB whose padding is a huge array: cheap to send, slow to decode.
QByteArray bigPing()
{
    // The loop adds "0," until the message is within 16 bytes of protocol::maximumMessageSize; the
    // closing "0]}}" adds 4 more, so the JSON stays valid and ends a few bytes under that size.
    const QByteArray prefix = R"({"ping":{"clientVersion":3,"pad":[)";
    QByteArray message = prefix;
    // Reserving the full size up front avoids reallocating through millions of appends.
    message.reserve(protocol::maximumMessageSize);
    while (message.size() < protocol::maximumMessageSize - 16) {
        message.append("0,");
    }
    message.append("0]}}");
    return message;
}

TEST(RuntimeService, IdlePeersUnderALowFileLimitDoNotShutOutAPing)
{
    // Starts the service with a limit of 64 open files, and the loop opens 100 connections, more
    // than that limit.
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()},
                                  {.fileLimit = 64});
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(service.socketPath());
        ASSERT_TRUE(idle.back()->waitForConnected(int(generousDeadline.count()))) << i;
    }
    // The ping must still be answered with all 100 idle peers connected.
    const QByteArray reply
        = runSync(exchange(service.socketPath(), protocol::encode(Request{Request::Ping{3}})));
    EXPECT_EQ(protocol::decodeResponse(reply), Response{Response::Ready{3}});
}

TEST(RuntimeService, ARequestOverItsLimitIsClosedUnreadAndOthersAreStillAnswered)
{
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()});
    // The 60-second deadline leaves room to push about 16 MiB through the socket before the
    // connection is seen closed.
    EXPECT_THROW((void)runSync(exchange(service.socketPath(), bigPing()), 60s),
                 protocol::RuntimeServiceConnectionError);
    // The oversized request must not stop the service from answering the next connection.
    EXPECT_EQ(send(service.socketPath(), Request{Request::Ping{3}}), Response{Response::Ready{3}});
}

TEST(RuntimeService, LogsItsStartAndEachRequestToStandardError)
{
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()},
                                  {.keepStandardError = true});
    const core::Project project = unknownProject();
    EXPECT_EQ(send(service.socketPath(), Request{Request::Ping{3}}), Response{Response::Ready{3}});
    EXPECT_EQ(send(service.socketPath(), Request{Request::State{project}}),
              Response{Response::State{core::ProjectState::stopped()}});

    QStringList lines;
    QElapsedTimer waited;
    waited.start();
    // Standard error can lag behind the replies, so this polls until three lines arrive: the start
    // line and one per request.
    while (lines.size() < 3 && waited.elapsed() < generousDeadline.count()) {
        service.process().waitForReadyRead(100);
        lines = service.standardError().split(u'\n', Qt::SkipEmptyParts);
    }
    ASSERT_EQ(lines.size(), 3) << service.standardError().toStdString();
    EXPECT_EQ(lines[0],
              QStringLiteral("Tavolen Runtime Service started for user %1: runtime directory %2, "
                             "listening on %3")
                  .arg(::getuid())
                  .arg(service.runtimeDirectory(), service.socketPath()));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^ping: ready in \\d+ ms$")).match(lines[1]).hasMatch())
        << lines[1].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^state for project %1: state in \\d+ ms$")
                                       .arg(project.id.toString(QUuid::WithoutBraces)))
                    .match(lines[2])
                    .hasMatch())
        << lines[2].toStdString();
}

// Whether a socket of this process could listen on `port` of every address: not while another
// listens there.
bool portIsFree(quint16 port)
{
    // With IPV6_V6ONLY off, one socket bound to the IPv6 wildcard also covers every IPv4 address,
    // so a listener on either family makes the bind fail.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int both = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    const bool bound
        = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// LAN access listens as root on every address: a start on a port below the host's first
// unprivileged port is refused before anything starts, naming the port and the range.
TEST(RuntimeService, RefusesAStartWithLANAccessOnAPortTheUserCouldNotListenOn)
{
    // The kernel's first unprivileged port; where 81 is at or above it, an ordinary user could
    // listen there and there is nothing to refuse.
    QFile setting(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    ASSERT_TRUE(setting.open(QIODevice::ReadOnly));
    const qint64 first = setting.readAll().trimmed().toLongLong();
    constexpr quint16 port = 81;
    if (first <= port) {
        GTEST_SKIP() << "users may listen on port 81 here";
    }
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()});
    core::Project project = unknownProject();
    project.lanAccessEnabled = true;
    project.httpsPort = port;

    const Response answer = send(service.socketPath(), Request{Request::Start{project}});

    // The failure names both the port and the allowed range, whose lower end is the value read
    // from the kernel.
    EXPECT_EQ(answer,
              Response{Response::Failure{
                  QStringLiteral("LAN Access cannot listen on port 81: it takes only the ports "
                                 "from %1 to 65535, those you could listen on yourself. Choose an "
                                 "HTTPS port in that range.")
                      .arg(first)}});
    // Only root could listen there, so only root can tell that nobody does.
    if (::geteuid() == 0) {
        // Checks that the refusal left nothing listening on port 81.
        EXPECT_TRUE(portIsFree(port));
    }
}

TEST(RuntimeService, ServesTheSocketSystemdPasses)
{
    const TemporaryFolder folder;
    const QString path = folder.filePath(QStringLiteral("passed.sock"));
    // The test binds and listens itself, doing what systemd's socket activation would do before
    // starting the service.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 8), 0);

    // As systemd does: the socket as descriptor 3 and LISTEN_PID naming the program's process.
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    // $$ is the shell's process id, and exec keeps that id, so LISTEN_PID names the service. The
    // --socket path points at unused.sock, which must never be created.
    process.setArguments(
        {QStringLiteral("-c"),
         QStringLiteral("export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" --socket \"$1\" "
                        "--runtime-directory \"$2\" --application-folder \"$3\""),
         QStringLiteral(TAVOLEN_SERVICE_PROGRAM),
         folder.filePath(QStringLiteral("unused.sock")),
         folder.filePath(QStringLiteral("runtime")),
         testProgramFolder()});
    // Runs in the child between fork and exec. The socket was made with SOCK_CLOEXEC, so if it
    // already is descriptor 3 that flag is cleared; otherwise dup2 makes a descriptor 3 without
    // the flag.
    process.setChildProcessModifier([listening] {
        if (listening == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(listening, 3);
        }
    });
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    ASSERT_TRUE(process.waitForStarted());

    EXPECT_EQ(send(path, Request{Request::Ping{3}}), Response{Response::Ready{3}});
    // A file at unused.sock would mean the service bound its own socket as well as the passed one.
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("unused.sock"))))
        << "with a passed socket the service binds none of its own";

    // The service is stopped before the test closes its own copy of the listening descriptor.
    process.terminate();
    process.waitForFinished(5000);
    ::close(listening);
}

} // namespace

} // namespace tavolen::testing
