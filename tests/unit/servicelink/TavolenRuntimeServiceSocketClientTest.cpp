/*
 * Checks the socket client of the runtime service. Each `send` opens its own local-socket
 * connection, writes one length-framed request and reads one framed reply. It turns that reply
 * into a response or into an error for an empty reply, a closed connection, an oversized message,
 * bad JSON or the wrong message. `ScriptedService` listens in a temporary folder, records each
 * request and answers with scripted bytes, and it can hold answers to simulate a stuck service.
 * Further tests cover the per-request deadlines and the environment's default address. They also
 * cover absent sockets, and cancellation when the client is closed or destroyed. `Ending` with
 * `recordEnding` observes a task that nothing else awaits, so a test can see whether it finished
 * without running the event loop.
 */
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"
#include "runtime/Cancellation.h"
#include "servicelink/TavolenRuntimeServiceBootstrapper.h"
#include "servicelink/TavolenRuntimeServiceDevelopmentRuntime.h"

#include "support/CaseName.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavolen::servicelink {

namespace {

using namespace std::chrono_literals;
using protocol::RuntimeServiceConnectionError;
using Request = protocol::TavolenRuntimeServiceRequest;
using Response = protocol::TavolenRuntimeServiceResponse;
using ClientError = TavolenRuntimeServiceSocketClient::Error;

// Prefixes a 4-byte big-endian length: a 9-byte message becomes `00 00 00 09` followed by its 9
// bytes.
QByteArray frame(const QByteArray &message)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(quint32(message.size()), bytes.data());
    return bytes + message;
}

// A stand-in for the service on a socket in a temporary folder. It reads each connection's
// request frame by itself and passes it to `answer`, which returns the raw bytes to send back;
// the connection is then closed. Answers are held back until `holdFor` requests are waiting,
// then given in reverse order, to show that calls in flight are independent.
class ScriptedService
{
public:
    using Answer = std::function<QByteArray(const QByteArray &request)>;

    // Each new connection gets its own read handler. The socket deletes itself once disconnected,
    // so the server never frees sockets by hand.
    explicit ScriptedService(Answer answer, int holdFor = 1)
        : m_answer(std::move(answer))
        , m_holdFor(holdFor)
    {
        EXPECT_TRUE(m_server.listen(path())) << m_server.errorString().toStdString();
        QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this]() {
            // Drains every pending connection, because one signal can stand for several clients.
            while (QLocalSocket *socket = m_server.nextPendingConnection()) {
                ++m_connections;
                QObject::connect(
                    socket, &QLocalSocket::readyRead, socket, [this, socket]() { take(socket); });
                QObject::connect(
                    socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    [[nodiscard]] QString path() const { return m_folder.filePath(QStringLiteral("s.sock")); }
    [[nodiscard]] int connections() const { return m_connections; }
    [[nodiscard]] const QList<QByteArray> &requests() const { return m_requests; }

private:
    // Can run on partial data. It returns until the whole frame has arrived.
    void take(QLocalSocket *socket)
    {
        if (socket->bytesAvailable() < 4) {
            return;
        }
        // Peeks rather than reads, so that an incomplete frame keeps its header for the next
        // `readyRead`.
        const QByteArray header = socket->peek(4);
        const qint64 length = qFromBigEndian<quint32>(header.constData());
        if (socket->bytesAvailable() < 4 + length) {
            return;
        }
        socket->skip(4);
        const QByteArray request = socket->read(length);
        m_requests.append(request);
        // The answer is computed at once but sent only when enough requests are waiting.
        m_waiting.append({socket, m_answer(request)});
        if (m_waiting.size() < m_holdFor) {
            return;
        }
        // `takeLast` answers the newest request first. With `holdFor` 2, the second caller gets
        // its reply before the first.
        while (!m_waiting.isEmpty()) {
            const auto [waiting, reply] = m_waiting.takeLast();
            waiting->write(reply);
            waiting->disconnectFromServer();
        }
    }

    testing::TemporaryFolder m_folder;
    // Declared after `m_folder`, so the server is destroyed before the temporary folder that holds
    // its socket file.
    QLocalServer m_server;
    Answer m_answer;
    int m_holdFor;
    int m_connections = 0;
    QList<QByteArray> m_requests;
    // Each held socket paired with the reply it will receive.
    QList<std::pair<QLocalSocket *, QByteArray>> m_waiting;
};

enum class ClientOutcome {
    Answered,
    EmptyResponse,
    ConnectionClosed,
    MessageTooLarge,
    SyntaxError,
    DecodeError,
};

struct ReplyCase
{
    std::string name;
    QByteArray reply; // raw bytes the service sends before closing
    ClientOutcome outcome;
    std::optional<Response> response;
};

// Runs `call` and classifies how it ended. An `EmptyResponse` also has its kind and message
// checked. Any connection error other than `ConnectionClosed` is counted as `MessageTooLarge`.
// Exceptions of other types propagate and fail the test.
ClientOutcome outcomeOf(const std::function<void()> &call)
{
    try {
        call();
        return ClientOutcome::Answered;
    } catch (const ClientError &error) {
        EXPECT_EQ(error.kind(), ClientError::Case::EmptyResponse);
        EXPECT_EQ(error.description(),
                  QStringLiteral("Tavolen Runtime Service returned an empty response."));
        return ClientOutcome::EmptyResponse;
    } catch (const RuntimeServiceConnectionError &error) {
        return error.kind() == RuntimeServiceConnectionError::Case::ConnectionClosed
                   ? ClientOutcome::ConnectionClosed
                   : ClientOutcome::MessageTooLarge;
    } catch (const core::JsonSyntaxError &) {
        return ClientOutcome::SyntaxError;
    } catch (const core::JsonDecodeError &) {
        return ClientOutcome::DecodeError;
    }
}

class Replies : public ::testing::TestWithParam<ReplyCase>
{};

// Exactly one connection is opened per call, and the service receives the encoded ping without its
// framing.
TEST_P(Replies, SendOneRequestAndReportTheReply)
{
    const ReplyCase &reply = GetParam();
    ScriptedService service([&reply](const QByteArray &) { return reply.reply; });
    TavolenRuntimeServiceSocketClient client(service.path());
    const Request ping{Request::Ping{protocol::runtimeServiceProtocolVersion}};

    std::optional<Response> response;
    EXPECT_EQ(outcomeOf([&]() { response = testing::runSync(client.send(ping)); }), reply.outcome);
    EXPECT_EQ(response, reply.response);
    EXPECT_EQ(service.connections(), 1);
    EXPECT_EQ(service.requests(), QList<QByteArray>{protocol::encode(ping)});
}

// `Failure` decodes as an ordinary answer, not an error. `ClosedInTheReply` announces a 100-byte
// message but sends only 5 bytes, so the connection closes mid-frame. `OversizedReply` announces a
// length above the protocol limit.
INSTANTIATE_TEST_SUITE_P(
    Client,
    Replies,
    ::testing::Values(
        ReplyCase{"Ready",
                  frame(R"({"ready":{"serviceVersion":3}})"),
                  ClientOutcome::Answered,
                  Response{Response::Ready{3}}},
        ReplyCase{"FailureIsAnAnswer",
                  frame(R"({"failure":{"message":"boom"}})"),
                  ClientOutcome::Answered,
                  Response{Response::Failure{QStringLiteral("boom")}}},
        ReplyCase{"Empty", frame(QByteArray()), ClientOutcome::EmptyResponse, std::nullopt},
        ReplyCase{"Garbage", frame("not json"), ClientOutcome::SyntaxError, std::nullopt},
        ReplyCase{"NotAResponse",
                  frame(R"({"ping":{"clientVersion":3}})"),
                  ClientOutcome::DecodeError,
                  std::nullopt},
        ReplyCase{
            "ClosedWithoutReply", QByteArray(), ClientOutcome::ConnectionClosed, std::nullopt},
        ReplyCase{"ClosedInTheReply",
                  QByteArray("\0\0\0\x64{\"rea", 9),
                  ClientOutcome::ConnectionClosed,
                  std::nullopt},
        ReplyCase{"OversizedReply",
                  QByteArray("\x7f\0\0\0", 4),
                  ClientOutcome::MessageTooLarge,
                  std::nullopt}),
    testing::CaseName());

// With `holdFor` 2, neither call is answered until both have connected, and the replies go out in
// reverse order. Each reply echoes its request's version, so crossed answers would fail.
TEST(TavolenRuntimeServiceSocketClient, ConcurrentCallsUseTheirOwnConnections)
{
    // Each answer names the version its request carried; both calls wait until both arrived.
    ScriptedService service(
        [](const QByteArray &request) {
            const auto ping = std::get<Request::Ping>(protocol::decodeRequest(request).value);
            return frame(protocol::encode(Response{Response::Ready{ping.clientVersion}}));
        },
        2);
    TavolenRuntimeServiceSocketClient client(service.path());

    // Both sends are created before either is awaited.
    auto first = client.send(Request{Request::Ping{1}});
    auto second = client.send(Request{Request::Ping{2}});
    EXPECT_EQ(testing::runSync(std::move(first)), Response{Response::Ready{1}});
    EXPECT_EQ(testing::runSync(std::move(second)), Response{Response::Ready{2}});
    EXPECT_EQ(service.connections(), 2);
}

// The environment variable is saved and restored after the call, so later tests see the same
// environment. The outcome is compared only after the restore.
TEST(TavolenRuntimeServiceSocketClient, DefaultAddressComesFromTheEnvironment)
{
    ScriptedService service([](const QByteArray &) { return frame(R"({"completed":{}})"); });
    const std::optional<QByteArray> old = qEnvironmentVariableIsSet("TAVOLEN_RUNTIME_SOCKET")
                                              ? std::optional(qgetenv("TAVOLEN_RUNTIME_SOCKET"))
                                              : std::nullopt;
    qputenv("TAVOLEN_RUNTIME_SOCKET", service.path().toUtf8());
    TavolenRuntimeServiceSocketClient client;
    const auto outcome = outcomeOf([&client]() {
        EXPECT_EQ(testing::runSync(client.send(Request{Request::Ping{3}})),
                  Response{Response::Completed{}});
    });
    if (old) {
        qputenv("TAVOLEN_RUNTIME_SOCKET", *old);
    } else {
        qunsetenv("TAVOLEN_RUNTIME_SOCKET");
    }
    EXPECT_EQ(outcome, ClientOutcome::Answered);
}

// A socket file that nobody listens on: bound, never listening.
class StaleSocket
{
public:
    // Binding creates the socket file without listening on it, so a connection attempt to that
    // path is refused.
    explicit StaleSocket(const QString &path)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = path.toUtf8();
        std::copy(name.begin(), name.end(), static_cast<char *>(address.sun_path));
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    }
    ~StaleSocket() { ::close(m_fd); }
    StaleSocket(const StaleSocket &) = delete;
    StaleSocket &operator=(const StaleSocket &) = delete;

private:
    int m_fd;
};

// A missing path and a path nobody listens on fail the same way, with `InvalidProxy` and the same
// message.
TEST(TavolenRuntimeServiceSocketClient, AbsentServiceCannotBeConnectedTo)
{
    const testing::TemporaryFolder folder;
    const StaleSocket stale(folder.filePath(QStringLiteral("stale.sock")));
    for (const QString &name : {QStringLiteral("missing.sock"), QStringLiteral("stale.sock")}) {
        TavolenRuntimeServiceSocketClient client(folder.filePath(name));
        try {
            (void)testing::runSync(client.send(Request{Request::Ping{3}}));
            ADD_FAILURE() << "connected to " << name.toStdString();
        } catch (const ClientError &error) {
            EXPECT_EQ(error, ClientError(ClientError::Case::InvalidProxy));
            EXPECT_EQ(error.description(),
                      QStringLiteral("Could not connect to Tavolen Runtime Service."));
        }
    }
}

// A project name of `maximumMessageSize` characters makes the encoded request exceed the limit.
// The failure comes before any connection is made.
TEST(TavolenRuntimeServiceSocketClient, RequestTooLargeToSendReachesNobody)
{
    ScriptedService service([](const QByteArray &) { return frame(R"({"completed":{}})"); });
    TavolenRuntimeServiceSocketClient client(service.path());
    core::Project project;
    project.name = QString(protocol::maximumMessageSize, QLatin1Char('x'));
    EXPECT_EQ(
        outcomeOf([&]() { (void)testing::runSync(client.send(Request{Request::Start{project}})); }),
        ClientOutcome::MessageTooLarge);
    EXPECT_EQ(service.connections(), 0);
}

// `limit` selects the deadline field that the request kind is expected to use.
struct DeadlineCase
{
    std::string name;
    Request request;
    std::chrono::milliseconds RuntimeServiceRequestDeadlines::*limit;
};

class Deadlines : public ::testing::TestWithParam<DeadlineCase>
{};

TEST_P(Deadlines, AServiceThatNeverAnswersIsGivenUpAtTheRequestsOwnDeadline)
{
    // Answers only once two requests wait: one request is accepted and never answered.
    ScriptedService service([](const QByteArray &) { return frame(R"({"completed":{}})"); }, 2);
    // All deadlines are set to one hour except the selected one, so a timeout can only come from
    // that field.
    RuntimeServiceRequestDeadlines deadlines{1h, 1h, 1h, 1h, 1h};
    deadlines.*GetParam().limit = 50ms;
    TavolenRuntimeServiceSocketClient client(service.path(), deadlines);

    try {
        (void)testing::runSync(client.send(GetParam().request));
        ADD_FAILURE() << "answered";
    } catch (const ClientError &error) {
        EXPECT_EQ(error, ClientError(ClientError::Case::TimedOut));
        EXPECT_EQ(error.description(),
                  QStringLiteral("Tavolen Runtime Service did not answer in time."));
    }
    // The request did arrive, so the timeout came while waiting for the reply, not while
    // connecting.
    EXPECT_EQ(service.requests().size(), 1);
}

// `State` and `ResourceUsage` both share the `query` deadline.
INSTANTIATE_TEST_SUITE_P(
    Client,
    Deadlines,
    ::testing::Values(
        DeadlineCase{"Ping", Request{Request::Ping{3}}, &RuntimeServiceRequestDeadlines::ping},
        DeadlineCase{"Start",
                     Request{Request::Start{core::Project{}}},
                     &RuntimeServiceRequestDeadlines::start},
        DeadlineCase{
            "Stop", Request{Request::Stop{core::Project{}}}, &RuntimeServiceRequestDeadlines::stop},
        DeadlineCase{"Remove",
                     Request{Request::Remove{core::Project{}}},
                     &RuntimeServiceRequestDeadlines::remove},
        DeadlineCase{"State",
                     Request{Request::State{core::Project{}}},
                     &RuntimeServiceRequestDeadlines::query},
        DeadlineCase{"ResourceUsage",
                     Request{Request::ResourceUsage{core::Project{}}},
                     &RuntimeServiceRequestDeadlines::query}),
    testing::CaseName());

// With one-hour deadlines the test would stall if a missing socket waited for the deadline, so the
// connection failure must be reported straight away.
TEST(TavolenRuntimeServiceSocketClient, AnAbsentServiceFailsAtOnceNotAtTheDeadline)
{
    const testing::TemporaryFolder folder;
    TavolenRuntimeServiceSocketClient client(folder.filePath(QStringLiteral("missing.sock")),
                                             {1h, 1h, 1h, 1h, 1h});
    EXPECT_THROW((void)testing::runSync(client.send(Request{Request::Ping{3}})), ClientError);
}

// How a task that nobody else awaits ended, if it did.
template<typename T>
struct Ending
{
    bool ended = false;
    std::optional<T> value;
    std::exception_ptr failure;
};

template<typename T>
QCoro::Task<void> recordEnding(QCoro::Task<T> task, std::shared_ptr<Ending<T>> ending)
{
    try {
        ending->value.emplace(co_await std::move(task));
    } catch (...) {
        ending->failure = std::current_exception();
    }
    ending->ended = true;
}

// A service that takes a request and never answers it, as one that is stuck; the client's
// deadlines are far away.
struct StuckService
{
    // `holdFor` 2 with only one request means the answer is never sent.
    ScriptedService service{[](const QByteArray &) { return frame(R"({"completed":{}})"); }, 2};
    RuntimeServiceRequestDeadlines deadlines{1h, 1h, 1h, 1h, 1h};

    [[nodiscard]] bool hasRequest() const { return service.requests().size() == 1; }
};

struct ClientEndingCase
{
    std::string name;
    std::function<void(std::unique_ptr<TavolenRuntimeServiceSocketClient> &)> end;
};

class ClientEndings : public ::testing::TestWithParam<ClientEndingCase>
{};

// When the application ends, its event loop has already stopped: a request still waiting for
// its reply must end without it, or its coroutine frames are never freed.
TEST_P(ClientEndings, ARequestWaitingForItsReplyEndsAtOnceWithAnError)
{
    // Waits until the service holds the request, then ends the client without running the event
    // loop again. The pending send must finish at once with a `CancellationError`.
    StuckService stuck;
    auto client = std::make_unique<TavolenRuntimeServiceSocketClient>(stuck.service.path(),
                                                                      stuck.deadlines);
    const auto ending = std::make_shared<Ending<Response>>();
    recordEnding(client->send(Request{Request::Ping{3}}), ending);
    ASSERT_TRUE(testing::runEventsUntil([&stuck] { return stuck.hasRequest(); }));
    ASSERT_FALSE(ending->ended);

    GetParam().end(client);
    ASSERT_TRUE(ending->ended) << "still waiting once the client went";
    EXPECT_THROW(std::rethrow_exception(ending->failure), runtime::CancellationError);
}

// Closing and destroying the client must both end the waiting request.
INSTANTIATE_TEST_SUITE_P(
    Client,
    ClientEndings,
    ::testing::Values(
        ClientEndingCase{
            "Closed",
            [](std::unique_ptr<TavolenRuntimeServiceSocketClient> &client) { client->close(); }},
        ClientEndingCase{
            "Destroyed",
            [](std::unique_ptr<TavolenRuntimeServiceSocketClient> &client) { client.reset(); }}),
    testing::CaseName());

// A `send` after `close` fails with `CancellationError` and never opens a connection.
TEST(TavolenRuntimeServiceSocketClient, AClosedClientSendsNothingMore)
{
    ScriptedService service([](const QByteArray &) { return frame(R"({"completed":{}})"); });
    TavolenRuntimeServiceSocketClient client(service.path());
    client.close();
    EXPECT_THROW((void)testing::runSync(client.send(Request{Request::Ping{3}})),
                 runtime::CancellationError);
    EXPECT_EQ(service.connections(), 0);
}

// Registered already: the bootstrapper goes straight to its pings.
class RegisteredService final : public TavolenRuntimeServiceRegistering
{
public:
    // Returns at once, so the bootstrapper never waits on registration.
    QCoro::Task<void> registerIfNeeded() override { co_return; }
};

class NothingMissing final : public runtime::TavolenRuntimeAvailabilityChecking
{
public:
    // Always reports ready, so the availability check cannot be the reason for the status.
    [[nodiscard]] core::DevelopmentRuntimeStatus status() const override
    {
        return core::DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0"));
    }
};

// The projects page's refresh asks the forwarding runtime for its status, which waits for the
// service's ping: closing the clients ends that wait with the status, without the pauses and
// attempts meant for a service that is still starting.
TEST(TavolenRuntimeServiceSocketClient, AStatusQueryWaitingForThePingEndsWhenItsClientCloses)
{
    StuckService stuck;
    auto pings = std::make_shared<TavolenRuntimeServiceSocketClient>(stuck.service.path(),
                                                                     stuck.deadlines);
    auto requests = std::make_shared<TavolenRuntimeServiceSocketClient>(stuck.service.path(),
                                                                        stuck.deadlines);
    // Separate clients for the bootstrapper's pings and for requests, both pointed at the stuck
    // service with far-off deadlines.
    TavolenRuntimeServiceDevelopmentRuntime runtime(
        core::DevelopmentRuntimeID::tavolenRuntime(),
        std::make_shared<NothingMissing>(),
        std::make_shared<TavolenRuntimeServiceBootstrapper>(
            std::make_shared<RegisteredService>(), pings, 20, 1h),
        requests);

    const auto ending = std::make_shared<Ending<core::DevelopmentRuntimeStatus>>();
    // This task is not awaited; `recordEnding` notes when it finishes.
    recordEnding(runtime.status(runtime::StatusInquiry::Automatic), ending);
    ASSERT_TRUE(testing::runEventsUntil([&stuck] { return stuck.hasRequest(); }));

    // Closing both clients ends the waiting ping. The status comes back as a `NotRunning` value
    // rather than an exception, and no further ping is sent.
    pings->close();
    requests->close();
    ASSERT_TRUE(ending->ended) << "still waiting once the clients closed";
    ASSERT_TRUE(ending->value.has_value());
    EXPECT_EQ(ending->value->kind(), core::DevelopmentRuntimeStatus::Case::NotRunning);
    EXPECT_EQ(stuck.service.requests().size(), 1) << "no ping after the close";
}

} // namespace

} // namespace tavolen::servicelink
