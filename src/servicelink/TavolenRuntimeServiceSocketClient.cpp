/*
 * Carries one encoded request to the runtime service over a local socket and returns the decoded
 * reply. send reads the socket path, the deadline for the request's kind and the closing token
 * from the client before it suspends. exchange then connects, writes one frame, reads one frame
 * and aborts the socket whatever happened. A single-shot timer cuts the connection when the
 * deadline passes, and the client's stop source ends every exchange holding its token. Errors
 * inside the exchange are held until the socket is torn down, then cancellation comes before
 * time-out, which comes before the held error.
 */
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include "protocol/RuntimeServiceAddress.h"
#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"
#include "runtime/Cancellation.h"

#include <QLocalSocket>
#include <QTimer>

#include <memory>
#include <variant>

namespace tavolen::servicelink {

namespace {

using protocol::RuntimeServiceConnectionError;

// Texts for the link's own failures; every case returns, so the end is never reached.
QString describe(TavolenRuntimeServiceSocketClient::Error::Case kind)
{
    switch (kind) {
    case TavolenRuntimeServiceSocketClient::Error::Case::InvalidProxy:
        return QStringLiteral("Could not connect to Tavolen Runtime Service.");
    case TavolenRuntimeServiceSocketClient::Error::Case::EmptyResponse:
        return QStringLiteral("Tavolen Runtime Service returned an empty response.");
    case TavolenRuntimeServiceSocketClient::Error::Case::TimedOut:
        return QStringLiteral("Tavolen Runtime Service did not answer in time.");
    }
    Q_UNREACHABLE();
}

// One connection: connect, write the request's frame, read the reply's frame, close. When the
// deadline passes first, the connection is cut, which ends whichever step is waiting; a close of
// the client ends it at once.
QCoro::Task<QByteArray> exchange(QString path,
                                 QByteArray request,
                                 std::chrono::milliseconds deadline,
                                 std::stop_token closing)
{
    // The same limit bounds the reply's read below.
    if (request.size() > protocol::maximumMessageSize) {
        // Refused before connecting: nothing reaches the service.
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::MessageTooLarge);
    }
    // The socket lives only in this frame; connection is a plain pointer to it for the timer's
    // slot and the protocol calls.
    const auto socket = std::make_unique<QLocalSocket>();
    bool timedOut = false;
    QTimer deadlineTimer;
    deadlineTimer.setSingleShot(true);
    QLocalSocket *const connection = socket.get();
    // The flag is how a failure caused by the cut is told apart from any other failure after the
    // fact.
    const auto giveUp = [&timedOut, connection] {
        timedOut = true;
        connection->abort();
    };
    // The slot runs with connection as its context, so Qt drops it once the socket is destroyed.
    QObject::connect(&deadlineTimer, &QTimer::timeout, connection, giveUp);
    deadlineTimer.start(deadline);

    // Caught rather than left to propagate, so the timer and socket are shut down first and the
    // cause can be ranked below cancellation and time-out.
    std::exception_ptr failure;
    QByteArray reply;
    try {
        const bool connected
            = co_await protocol::connectRuntimeServiceSocket(connection, path, closing);
        if (!connected) {
            throw TavolenRuntimeServiceSocketClient::Error(
                TavolenRuntimeServiceSocketClient::Error::Case::InvalidProxy);
        }
        co_await protocol::writeRuntimeServiceMessage(connection, request, closing);
        reply = co_await protocol::readRuntimeServiceMessage(
            connection, protocol::maximumMessageSize, closing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Stopped before the abort so the deadline cannot fire now; the abort drops the connection on
    // success and failure alike.
    deadlineTimer.stop();
    socket->abort();
    // A closed client reports cancellation even when the deadline also passed or another error was
    // caught.
    runtime::throwIfCancelled(closing);
    // A time-out replaces whatever error the cut connection produced, e.g. a read ended by the
    // abort.
    if (timedOut) {
        throw TavolenRuntimeServiceSocketClient::Error(
            TavolenRuntimeServiceSocketClient::Error::Case::TimedOut);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return reply;
}

} // namespace

TavolenRuntimeServiceSocketClient::Error::Error(Case kind)
    : core::Error(describe(kind))
    , m_case(kind)
{}

TavolenRuntimeServiceSocketClient::TavolenRuntimeServiceSocketClient(QString socketPath)
    : m_socketPath(std::move(socketPath))
{}

TavolenRuntimeServiceSocketClient::TavolenRuntimeServiceSocketClient(
    std::optional<QString> socketPath, RuntimeServiceRequestDeadlines deadlines)
    : m_socketPath(std::move(socketPath))
    , m_deadlines(deadlines)
{}

TavolenRuntimeServiceSocketClient::~TavolenRuntimeServiceSocketClient()
{
    close();
}

// Only requests the stop; each exchange sees it through its own token.
void TavolenRuntimeServiceSocketClient::close()
{
    m_closing.request_stop();
}

// Ping, Start, Stop and Remove each have their own deadline; any other request, e.g. state or
// logs, gets query, 30 s by default.
std::chrono::milliseconds RuntimeServiceRequestDeadlines::forRequest(
    const protocol::TavolenRuntimeServiceRequest &request) const
{
    using Request = protocol::TavolenRuntimeServiceRequest;
    if (std::holds_alternative<Request::Ping>(request.value)) {
        return ping;
    }
    if (std::holds_alternative<Request::Start>(request.value)) {
        return start;
    }
    if (std::holds_alternative<Request::Stop>(request.value)) {
        return stop;
    }
    if (std::holds_alternative<Request::Remove>(request.value)) {
        return remove;
    }
    return query;
}

QCoro::Task<protocol::TavolenRuntimeServiceResponse>
TavolenRuntimeServiceSocketClient::send(protocol::TavolenRuntimeServiceRequest request)
{
    // Everything taken from `this` is read before the first suspension.
    const std::stop_token closing = m_closing.get_token();
    // A closed client fails here before anything is encoded or connected.
    runtime::throwIfCancelled(closing);
    // With no fixed path, the default address is looked up on every call.
    const QString path = m_socketPath ? *m_socketPath : protocol::runtimeServiceSocketPath();
    const std::chrono::milliseconds deadline = m_deadlines.forRequest(request);
    const QByteArray encoded = protocol::encode(request);
    const QByteArray reply = co_await exchange(path, encoded, deadline, closing);
    // A zero-length reply is EmptyResponse; anything else goes to the decoder, whose errors pass
    // through.
    if (reply.isEmpty()) {
        throw Error(Error::Case::EmptyResponse);
    }
    co_return protocol::decodeResponse(reply);
}

} // namespace tavolen::servicelink
