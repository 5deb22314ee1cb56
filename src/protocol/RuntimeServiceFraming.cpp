#include "protocol/RuntimeServiceFraming.h"

#include <QLocalSocket>
#include <QMetaObject>
#include <QtEndian>

#include <array>
#include <coroutine>
#include <memory>

namespace tavolen::protocol {

namespace {

constexpr qint64 headerSize = 4;

QString describe(RuntimeServiceConnectionError::Case kind)
{
    switch (kind) {
    case RuntimeServiceConnectionError::Case::ConnectionClosed:
        return QStringLiteral("The connection to Tavolen Runtime Service closed before the whole "
                              "message went through.");
    case RuntimeServiceConnectionError::Case::MessageTooLarge:
        return QStringLiteral("A Tavolen Runtime Service message is larger than the limit of "
                              "16 MiB.");
    }
    Q_UNREACHABLE();
}

// Suspends until the socket has news: data, bytes written, a state change, an error or its
// closing. The coroutine is resumed from the event loop, never from inside the socket's own
// signal, so that it may close or delete the socket once it runs again.
class SocketActivity
{
public:
    explicit SocketActivity(QLocalSocket *socket)
        : m_socket(socket)
    {}

    [[nodiscard]] bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        auto shared = std::make_shared<Shared>();
        QLocalSocket *socket = m_socket;
        auto wake = [shared, socket, waiting]() {
            if (shared->woken) {
                return;
            }
            shared->woken = true;
            for (const QMetaObject::Connection &connection : shared->connections) {
                QObject::disconnect(connection);
            }
            QMetaObject::invokeMethod(
                socket, [waiting]() { waiting.resume(); }, Qt::QueuedConnection);
        };
        shared->connections = {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, wake),
            QObject::connect(socket, &QLocalSocket::bytesWritten, socket, wake),
            QObject::connect(socket, &QLocalSocket::stateChanged, socket, wake),
            QObject::connect(socket, &QLocalSocket::errorOccurred, socket, wake),
            QObject::connect(socket, &QLocalSocket::readChannelFinished, socket, wake),
            QObject::connect(socket, &QLocalSocket::aboutToClose, socket, wake),
        };
    }

    void await_resume() const noexcept {}

private:
    struct Shared
    {
        bool woken = false;
        std::array<QMetaObject::Connection, 6> connections;
    };

    QLocalSocket *m_socket;
};

bool isOpen(const QLocalSocket *socket)
{
    return socket->state() == QLocalSocket::ConnectedState && socket->isOpen();
}

// Waits until `count` bytes can be read; fails when the connection ends first.
QCoro::Task<void> awaitBytes(QLocalSocket *socket, qint64 count)
{
    while (socket->bytesAvailable() < count) {
        if (!isOpen(socket)) {
            throw RuntimeServiceConnectionError(
                RuntimeServiceConnectionError::Case::ConnectionClosed);
        }
        co_await SocketActivity(socket);
    }
}

} // namespace

RuntimeServiceConnectionError::RuntimeServiceConnectionError(Case kind)
    : core::Error(describe(kind))
    , m_case(kind)
{}

QCoro::Task<bool> connectRuntimeServiceSocket(QLocalSocket *socket, QString path)
{
    socket->connectToServer(path);
    while (socket->state() == QLocalSocket::ConnectingState) {
        co_await SocketActivity(socket);
    }
    co_return socket->state() == QLocalSocket::ConnectedState;
}

QByteArray runtimeServiceFrame(const QByteArray &message)
{
    if (message.size() > maximumMessageSize) {
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::MessageTooLarge);
    }
    QByteArray frame(headerSize, Qt::Uninitialized);
    qToBigEndian(quint32(message.size()), frame.data());
    frame.append(message);
    return frame;
}

QCoro::Task<void> writeRuntimeServiceMessage(QLocalSocket *socket, QByteArray message)
{
    const QByteArray frame = runtimeServiceFrame(message);
    if (!isOpen(socket) || socket->write(frame) != frame.size()) {
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::ConnectionClosed);
    }
    while (socket->bytesToWrite() > 0) {
        if (!isOpen(socket)) {
            throw RuntimeServiceConnectionError(
                RuntimeServiceConnectionError::Case::ConnectionClosed);
        }
        co_await SocketActivity(socket);
    }
}

QCoro::Task<QByteArray> readRuntimeServiceMessage(QLocalSocket *socket)
{
    co_await awaitBytes(socket, headerSize);
    std::array<char, headerSize> header{};
    socket->read(header.data(), headerSize);
    const qint64 length = qFromBigEndian<quint32>(header.data());
    if (length > maximumMessageSize) {
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::MessageTooLarge);
    }
    co_await awaitBytes(socket, length);
    QByteArray message = socket->read(length);
    co_return message;
}

} // namespace tavolen::protocol
