#include "service/RuntimeServiceListener.h"

#include "core/Error.h"
#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"

#include <QLocalSocket>
#include <QSocketNotifier>

#include <exception>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tavolen::service {

namespace {

using protocol::TavolenRuntimeServiceResponse;

struct DeleteLater
{
    void operator()(QLocalSocket *socket) const { socket->deleteLater(); }
};

using ConnectionSocket = std::unique_ptr<QLocalSocket, DeleteLater>;

// One connection's whole life; nobody awaits it, so it catches everything.
QCoro::Task<void> serveConnection(std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler,
                                  ConnectionSocket socket)
{
    try {
        QByteArray message = co_await protocol::readRuntimeServiceMessage(socket.get());
        QByteArray reply = co_await answerRuntimeServiceMessage(handler, std::move(message));
        co_await protocol::writeRuntimeServiceMessage(socket.get(), std::move(reply));
    } catch (...) {
        // The peer went away or sent a broken frame: nobody is left to answer.
    }
    socket->abort();
}

} // namespace

QCoro::Task<QByteArray>
answerRuntimeServiceMessage(std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler,
                            QByteArray message)
{
    std::optional<protocol::TavolenRuntimeServiceRequest> request;
    std::optional<TavolenRuntimeServiceResponse> response;
    try {
        request = protocol::decodeRequest(message);
    } catch (const core::Error &error) {
        response = TavolenRuntimeServiceResponse{
            TavolenRuntimeServiceResponse::Failure{error.description()}};
    }
    if (request) {
        response = co_await handler->handle(std::move(*request));
    }
    try {
        co_return protocol::encode(*response);
    } catch (const std::exception &) {
        // The empty reply is the client's "empty response".
    }
    co_return QByteArray();
}

RuntimeServiceListener::RuntimeServiceListener(
    int listeningSocket,
    RuntimeServicePeerCheck peerCheck,
    std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler)
    : m_listeningSocket(listeningSocket)
    , m_peerCheck(std::move(peerCheck))
    , m_handler(std::move(handler))
    , m_notifier(std::make_unique<QSocketNotifier>(listeningSocket, QSocketNotifier::Read))
{
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        acceptPending();
    });
    m_notifier->setEnabled(true);
}

RuntimeServiceListener::~RuntimeServiceListener()
{
    m_notifier.reset();
    ::close(m_listeningSocket);
}

void RuntimeServiceListener::acceptPending()
{
    for (;;) {
        const int connection
            = ::accept4(m_listeningSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            // EAGAIN: none left. Other errors (a peer that gave up, too many files) end this round;
            // the notifier fires again for whatever still waits.
            return;
        }
        const std::optional<RuntimeServicePeer> peer = RuntimeServicePeer::ofSocket(connection);
        if (!peer || !m_peerCheck.admits(*peer)) {
            ::close(connection);
            continue;
        }
        ConnectionSocket socket(new QLocalSocket);
        if (!socket->setSocketDescriptor(
                connection, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            ::close(connection);
            continue;
        }
        serveConnection(m_handler, std::move(socket));
    }
}

} // namespace tavolen::service
