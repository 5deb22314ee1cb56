/*
 * Accepts connections on a listening socket and runs one coroutine per connection, which reads one
 * framed request, answers it through the shared handler and writes one framed reply. The notifier
 * triggers acceptPending, which accepts in bounded rounds and hands each descriptor to serve.
 * serve checks the peer, wraps the descriptor in a RuntimeServiceConnection and starts
 * serveConnection. The coroutine owns the connection through a shared_ptr, while the listener
 * keeps only weak_ptrs in m_unfinished, oldest first. The listener uses that list to drop the
 * oldest connection still reading when the unfinished limit or the descriptor supply runs out.
 */
#include "service/RuntimeServiceListener.h"

#include "core/Error.h"
#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tavolen::service {

namespace {

using protocol::TavolenRuntimeServiceRequest;
using protocol::TavolenRuntimeServiceResponse;

// Sockets are freed through deleteLater, so a connection destroyed while one of its socket's
// signals is being delivered does not delete the socket under that call.
struct DeleteLater
{
    void operator()(QLocalSocket *socket) const { socket->deleteLater(); }
};

using ConnectionSocket = std::unique_ptr<QLocalSocket, DeleteLater>;

// The log is optional: an empty function turns every write into a no-op.
void write(const RuntimeServiceLog &log, const QString &line)
{
    if (log) {
        log(line);
    }
}

QString describe(const RuntimeServicePeer &peer)
{
    // Example: process 42 of user 1000 with no known executable gives "process 42 of user 1000
    // (executable unknown)".
    return QStringLiteral("process %1 of user %2 (%3)")
        .arg(peer.processID)
        .arg(peer.userID)
        .arg(peer.executable.isEmpty() ? QStringLiteral("executable unknown") : peer.executable);
}

// "start for project <id>", or just the kind for a request without a project.
QString subjectOf(const TavolenRuntimeServiceRequest &request)
{
    // Takes the project id from whichever request alternative has a `project` member; every other
    // alternative yields no project, and the subject is just the kind name.
    const std::optional<QUuid> project = std::visit(
        [](const auto &value) -> std::optional<QUuid> {
            if constexpr (requires { value.project; }) {
                return value.project.id;
            } else {
                return std::nullopt;
            }
        },
        request.value);
    QString kind = protocol::caseName(request);
    if (!project) {
        return kind;
    }
    return QStringLiteral("%1 for project %2").arg(kind, project->toString(QUuid::WithoutBraces));
}

} // namespace

// One accepted connection: its socket, its peer and how far its one request has come.
class RuntimeServiceConnection
{
public:
    enum class Phase { Reading, Answering, Replying };

    RuntimeServiceConnection(ConnectionSocket socket,
                             RuntimeServicePeer peer,
                             quint64 round,
                             std::chrono::milliseconds deadline)
        : m_socket(std::move(socket))
        , m_peer(std::move(peer))
        , m_round(round)
        , m_deadlineLength(deadline)
    {
        m_deadline.setSingleShot(true);
        // The timer is the lambda's context, so the lambda goes with the connection. Answering
        // stops the timer, so a timeout outside reading can only happen while replying.
        QObject::connect(&m_deadline, &QTimer::timeout, &m_deadline, [this] {
            drop(m_phase == Phase::Reading ? QStringLiteral("sent no whole request within %1 ms")
                                                 .arg(m_deadlineLength.count())
                                           : QStringLiteral("did not take its reply within %1 ms")
                                                 .arg(m_deadlineLength.count()));
        });
    }
    RuntimeServiceConnection(const RuntimeServiceConnection &) = delete;
    RuntimeServiceConnection &operator=(const RuntimeServiceConnection &) = delete;
    ~RuntimeServiceConnection() = default;

    [[nodiscard]] QLocalSocket *socket() const { return m_socket.get(); }
    [[nodiscard]] const RuntimeServicePeer &peer() const { return m_peer; }
    [[nodiscard]] Phase phase() const { return m_phase; }
    [[nodiscard]] quint64 round() const { return m_round; }
    // Why the service ended the connection, when it did.
    [[nodiscard]] const std::optional<QString> &dropReason() const { return m_dropReason; }

    // Reading and replying wait for the peer and so run against the deadline; answering waits
    // for the service's own work.
    void enter(Phase phase)
    {
        m_phase = phase;
        if (phase == Phase::Answering) {
            m_deadline.stop();
        } else {
            // start restarts a running timer, so reading and replying each get the full deadline,
            // counted from entering the phase.
            m_deadline.start(m_deadlineLength);
        }
    }

    // Ends the connection now; its coroutine finds it closed when it next runs.
    void drop(const QString &reason)
    {
        // The first reason wins; a later drop does not overwrite why the connection ended.
        if (!m_dropReason) {
            m_dropReason = reason;
        }
        close();
    }

    void close()
    {
        m_deadline.stop();
        // abort closes the socket at once and discards any data not yet written.
        m_socket->abort();
    }

private:
    ConnectionSocket m_socket;
    RuntimeServicePeer m_peer;
    quint64 m_round;
    std::chrono::milliseconds m_deadlineLength;
    Phase m_phase = Phase::Reading;
    QTimer m_deadline;
    std::optional<QString> m_dropReason;
};

namespace {

using Phase = RuntimeServiceConnection::Phase;

// One connection's whole life; nobody awaits it, so it catches everything.
QCoro::Task<void> serveConnection(std::shared_ptr<RuntimeServiceConnection> connection,
                                  std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler,
                                  RuntimeServiceLog log,
                                  RuntimeServiceConnectionLimits limits)
{
    // The coroutine's shared_ptr keeps the connection alive until it ends; the listener only holds
    // a weak_ptr to it.
    QLocalSocket *socket = connection->socket();
    const QString peer = describe(connection->peer());
    try {
        connection->enter(Phase::Reading);
        std::optional<QByteArray> message;
        bool tooLarge = false;
        try {
            message
                = co_await protocol::readRuntimeServiceMessage(socket, limits.maximumRequestSize);
        } catch (const protocol::RuntimeServiceConnectionError &error) {
            // Only an over-limit announcement sets tooLarge. Any other connection error leaves
            // message empty and falls to the other two log cases.
            tooLarge
                = error.kind() == protocol::RuntimeServiceConnectionError::Case::MessageTooLarge;
        }
        if (!message) {
            if (tooLarge) {
                write(log,
                      QStringLiteral("dropped %1: its request is over the limit of %2 bytes")
                          .arg(peer)
                          .arg(limits.maximumRequestSize));
            } else if (connection->dropReason()) {
                write(log, QStringLiteral("dropped %1: %2").arg(peer, *connection->dropReason()));
            } else {
                write(log, QStringLiteral("%1 left before its request was whole").arg(peer));
            }
            connection->close();
            co_return;
        }

        // Answering stops the deadline, so a slow handler never drops the connection. Leaving
        // Reading also takes the connection out of the unfinished count.
        connection->enter(Phase::Answering);
        // The request is answered to its end even if the peer has gone meanwhile.
        QByteArray reply = co_await answerRuntimeServiceMessage(handler, std::move(*message), log);

        connection->enter(Phase::Replying);
        bool replied = false;
        try {
            co_await protocol::writeRuntimeServiceMessage(socket, std::move(reply));
            replied = true;
        } catch (const protocol::RuntimeServiceConnectionError &) {
        }
        // A drop reason here comes from the reply deadline or from an earlier drop; without one,
        // the peer closed first.
        if (!replied) {
            write(log,
                  connection->dropReason()
                      ? QStringLiteral("dropped %1: %2").arg(peer, *connection->dropReason())
                      : QStringLiteral("%1 left before its reply").arg(peer));
        }
    } catch (...) {
        // Nobody is left to answer; the connection is closed below.
    }
    // Each connection serves a single request, so it is closed after a successful reply too.
    connection->close();
}

} // namespace

QCoro::Task<QByteArray>
answerRuntimeServiceMessage(std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler,
                            QByteArray message,
                            RuntimeServiceLog log)
{
    QElapsedTimer clock;
    clock.start();
    std::optional<TavolenRuntimeServiceRequest> request;
    std::optional<TavolenRuntimeServiceResponse> response;
    try {
        // A decoding error becomes a Failure response that carries its description, so the client
        // still gets a reply.
        request = protocol::decodeRequest(message);
    } catch (const core::Error &error) {
        response = TavolenRuntimeServiceResponse{
            TavolenRuntimeServiceResponse::Failure{error.description()}};
    }
    // Example: 12 bytes that do not decode are logged as "undecodable request of 12 bytes: "
    // followed by the response case and the elapsed milliseconds.
    const QString subject
        = request ? subjectOf(*request)
                  : QStringLiteral("undecodable request of %1 bytes").arg(message.size());
    if (request) {
        // By now either the decoding failure or the handler has set response, so the dereferences
        // below have a value.
        response = co_await handler->handle(std::move(*request));
    }
    write(log,
          QStringLiteral("%1: %2 in %3 ms")
              .arg(subject, protocol::caseName(*response))
              .arg(clock.elapsed()));
    try {
        co_return protocol::encode(*response);
    } catch (const std::exception &) {
        // The empty reply is the client's "empty response".
    }
    co_return QByteArray();
}

RuntimeServiceListener::RuntimeServiceListener(
    core::FileDescriptor listeningSocket,
    RuntimeServicePeerCheck peerCheck,
    std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler,
    RuntimeServiceLog log,
    RuntimeServiceConnectionLimits limits)
    : m_listeningSocket(std::move(listeningSocket))
    , m_peerCheck(std::move(peerCheck))
    , m_handler(std::move(handler))
    , m_log(std::move(log))
    , m_limits(limits)
    , m_notifier(std::make_unique<QSocketNotifier>(m_listeningSocket.get(), QSocketNotifier::Read))
    , m_resume(std::make_unique<QTimer>())
{
    // The resume timer re-enables the notifier after a pause. Using the notifier as context ties
    // both lambdas to the notifier's lifetime.
    m_resume->setSingleShot(true);
    QObject::connect(m_resume.get(), &QTimer::timeout, m_notifier.get(), [this] {
        m_notifier->setEnabled(true);
    });
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        acceptPending();
    });
    m_notifier->setEnabled(true);
}

RuntimeServiceListener::~RuntimeServiceListener()
{
    // The notifier goes before the socket it watches.
    m_resume.reset();
    m_notifier.reset();
}

void RuntimeServiceListener::acceptPending()
{
    // A bounded round: the connections just accepted get their first read before more are
    // accepted, so a new peer's request is read long before it could be the oldest unfinished.
    ++m_round;
    // With the default limit of 32 unfinished connections, a round accepts up to 8; a limit below
    // 4 still gives 1. The listening socket stays readable while connections wait, so the notifier
    // starts the next round.
    const int round = std::max(1, m_limits.maximumUnfinishedConnections / 4);
    for (int accepted = 0; accepted < round;) {
        core::FileDescriptor connection(
            ::accept4(m_listeningSocket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // A successful accept ends a starvation stretch, so the next pause is logged again.
        if (connection.valid()) {
            m_starved = false;
            ++accepted;
            serve(std::move(connection));
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return;
        }
        if (error == EINTR || error == ECONNABORTED) {
            continue; // A peer that gave up while waiting; the next may be there.
        }
        // Out of descriptors or memory: dropping the oldest reader from an earlier round may free
        // one, so accepting is tried again. When no reader can be dropped, the code falls through
        // to the pause.
        if ((error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            && dropOldestUnfinished(
                QStringLiteral("its unfinished request was the oldest while the service had no "
                               "file descriptor left"))) {
            continue;
        }
        // The listening socket stays readable while connections wait: without a pause the
        // notifier would fire again at once, for ever.
        pauseAccepting(error);
        return;
    }
}

void RuntimeServiceListener::serve(core::FileDescriptor connection)
{
    // Returning before the release below leaves the descriptor with `connection`; this holds for
    // each refusal here.
    const std::optional<RuntimeServicePeer> peer = RuntimeServicePeer::ofSocket(connection.get());
    if (!peer) {
        write(m_log, QStringLiteral("refused a peer whose credentials cannot be read"));
        return;
    }
    if (!m_peerCheck.admits(*peer)) {
        write(m_log, QStringLiteral("refused %1").arg(describe(*peer)));
        return;
    }
    // At the limit, the oldest reader from an earlier round is dropped. If every reader came in
    // this round, nothing is dropped and the new peer is still served.
    if (unfinishedConnections() >= m_limits.maximumUnfinishedConnections) {
        dropOldestUnfinished(
            QStringLiteral("its unfinished request was the oldest of %1 when another peer came")
                .arg(m_limits.maximumUnfinishedConnections));
    }
    ConnectionSocket socket(new QLocalSocket);
    if (!socket->setSocketDescriptor(
            connection.get(), QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        return;
    }
    // The socket closes it from now on.
    static_cast<void>(connection.release());
    // Nothing beyond one whole request is taken from the peer while its request runs.
    socket->setReadBufferSize(protocol::runtimeServiceFrameHeaderSize
                              + m_limits.maximumRequestSize);
    auto entry = std::make_shared<RuntimeServiceConnection>(
        std::move(socket), *peer, m_round, m_limits.requestDeadline);
    // The entry is registered before its coroutine starts, so the list stays in accept order,
    // oldest first.
    m_unfinished.push_back(entry);
    serveConnection(std::move(entry), m_handler, m_log, m_limits);
}

int RuntimeServiceListener::unfinishedConnections()
{
    int count = 0;
    for (auto entry = m_unfinished.begin(); entry != m_unfinished.end();) {
        const std::shared_ptr<RuntimeServiceConnection> connection = entry->lock();
        // Expired entries, connections past reading and connections already dropped are erased, so
        // the count covers live readers only.
        if (!connection || connection->phase() != Phase::Reading || connection->dropReason()) {
            entry = m_unfinished.erase(entry);
        } else {
            ++count;
            ++entry;
        }
    }
    return count;
}

bool RuntimeServiceListener::dropOldestUnfinished(const QString &reason)
{
    while (!m_unfinished.empty()) {
        const std::shared_ptr<RuntimeServiceConnection> oldest = m_unfinished.front().lock();
        // Entries are in accept order, so once the front came in the current round, everything
        // after it did too.
        if (oldest && oldest->round() == m_round) {
            return false; // Accepted in this round, as is everything after it: not yet read.
        }
        // A stale front entry (ended, past reading or already dropped) is popped, and the loop
        // looks at the next one.
        m_unfinished.pop_front();
        if (oldest && oldest->phase() == Phase::Reading && !oldest->dropReason()) {
            oldest->drop(reason);
            return true;
        }
    }
    return false;
}

void RuntimeServiceListener::pauseAccepting(int error)
{
    // Only the first pause of a stretch is logged; the retries after each acceptPause stay silent
    // until an accept succeeds.
    if (!m_starved) {
        m_starved = true;
        write(m_log, QStringLiteral("accepting paused: %1").arg(core::systemReason(error)));
    }
    m_notifier->setEnabled(false);
    // The single-shot timer re-enables the notifier after 100 ms with the default limits; if
    // accepting fails again, it pauses again.
    m_resume->start(m_limits.acceptPause);
}

} // namespace tavolen::service
