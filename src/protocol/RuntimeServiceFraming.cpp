#include "protocol/RuntimeServiceFraming.h"

#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace tavolen::protocol {

namespace {

constexpr qint64 headerSize = runtimeServiceFrameHeaderSize;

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

// Waits until the socket has news: data, bytes written, a state change, an error or its
// closing. The wait ends from the event loop, never inside the socket's own signal, so that the
// waiting coroutine may close or delete the socket once it runs again. Callers check the socket
// again after every wait, so the occasional wake-up without news does no harm.
QCoro::Task<void> socketActivity(QLocalSocket *socket)
{
    QTimer wake;
    wake.setSingleShot(true);
    const auto wakeNow = [&wake]() { wake.start(0); };
    QObject::connect(socket, &QLocalSocket::readyRead, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::bytesWritten, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::stateChanged, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::errorOccurred, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::readChannelFinished, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::aboutToClose, &wake, wakeNow);
    // Awaiting a timer needs a running one; news restarts it at zero.
    wake.start(std::chrono::minutes(10));
    co_await wake;
}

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
        co_await socketActivity(socket);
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
        co_await socketActivity(socket);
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
        co_await socketActivity(socket);
    }
}

QCoro::Task<QByteArray> readRuntimeServiceMessage(QLocalSocket *socket, qint64 maximumSize)
{
    co_await awaitBytes(socket, headerSize);
    std::array<char, headerSize> header{};
    socket->read(header.data(), headerSize);
    const qint64 length = qFromBigEndian<quint32>(header.data());
    if (length > std::min(maximumSize, maximumMessageSize)) {
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::MessageTooLarge);
    }
    co_await awaitBytes(socket, length);
    QByteArray message = socket->read(length);
    co_return message;
}

} // namespace tavolen::protocol
