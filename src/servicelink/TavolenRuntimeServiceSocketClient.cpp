#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include "protocol/RuntimeServiceAddress.h"
#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"

#include <QLocalSocket>

#include <memory>

namespace tavolen::servicelink {

namespace {

using protocol::RuntimeServiceConnectionError;

QString describe(TavolenRuntimeServiceSocketClient::Error::Case kind)
{
    switch (kind) {
    case TavolenRuntimeServiceSocketClient::Error::Case::InvalidProxy:
        return QStringLiteral("Could not connect to Tavolen Runtime Service.");
    case TavolenRuntimeServiceSocketClient::Error::Case::EmptyResponse:
        return QStringLiteral("Tavolen Runtime Service returned an empty response.");
    }
    Q_UNREACHABLE();
}

// One connection: connect, write the request's frame, read the reply's frame, close.
QCoro::Task<QByteArray> exchange(QString path, QByteArray request)
{
    if (request.size() > protocol::maximumMessageSize) {
        // Refused before connecting: nothing reaches the service.
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::MessageTooLarge);
    }
    const auto socket = std::make_unique<QLocalSocket>();
    const bool connected = co_await protocol::connectRuntimeServiceSocket(socket.get(), path);
    if (!connected) {
        throw TavolenRuntimeServiceSocketClient::Error(
            TavolenRuntimeServiceSocketClient::Error::Case::InvalidProxy);
    }
    co_await protocol::writeRuntimeServiceMessage(socket.get(), request);
    QByteArray reply = co_await protocol::readRuntimeServiceMessage(socket.get());
    socket->abort();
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

QCoro::Task<protocol::TavolenRuntimeServiceResponse>
TavolenRuntimeServiceSocketClient::send(protocol::TavolenRuntimeServiceRequest request)
{
    // Everything taken from `this` is read before the first suspension.
    const QString path = m_socketPath ? *m_socketPath : protocol::runtimeServiceSocketPath();
    const QByteArray encoded = protocol::encode(request);
    const QByteArray reply = co_await exchange(path, encoded);
    if (reply.isEmpty()) {
        throw Error(Error::Case::EmptyResponse);
    }
    co_return protocol::decodeResponse(reply);
}

} // namespace tavolen::servicelink
