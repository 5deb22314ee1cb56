#include "protocol/RuntimeServiceFraming.h"

#include "core/TimerWake.h"

#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <chrono>
#include <coroutine>
#include <utility>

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

void throwIfStopped(const std::stop_token &stop)
{
    if (stop.stop_requested()) {
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::ConnectionClosed);
    }
}

// Waits until the socket has news: data, bytes written, a state change, an error or its
// closing. The wait ends from the event loop, never inside the socket's own signal, so that the
// waiting coroutine may close or delete the socket once it runs again. Callers check the socket
// again after every wait, so the occasional wake-up without news does no harm. A stop requested
// on this thread ends the wait at once, without the event loop, which may have ended for good.
QCoro::Task<void> socketActivity(QLocalSocket *socket, std::stop_token stop)
{
    throwIfStopped(stop);
    core::TimerWake activity;
    QTimer &wake = activity.timer();
    const auto wakeNow = [&wake]() { wake.start(0); };
    QObject::connect(socket, &QLocalSocket::readyRead, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::bytesWritten, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::stateChanged, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::errorOccurred, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::readChannelFinished, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::aboutToClose, &wake, wakeNow);
    // A fallback wake-up; news restarts the timer at zero.
    wake.start(std::chrono::minutes(10));
    const auto stopNow = [&activity]() { activity.stop(); };
    const std::stop_callback onStop(stop, stopNow);
    const core::TimerWake::Awaiter woken = activity.awaiter();
    co_await woken;
    throwIfStopped(stop);
}

bool isOpen(const QLocalSocket *socket)
{
    return socket->state() == QLocalSocket::ConnectedState && socket->isOpen();
}

// Waits until `count` bytes can be read; fails when the connection ends first.
QCoro::Task<void> awaitBytes(QLocalSocket *socket, qint64 count, std::stop_token stop)
{
    while (socket->bytesAvailable() < count) {
        if (!isOpen(socket)) {
            throw RuntimeServiceConnectionError(
                RuntimeServiceConnectionError::Case::ConnectionClosed);
        }
        co_await socketActivity(socket, stop);
    }
}

} // namespace

RuntimeServiceConnectionError::RuntimeServiceConnectionError(Case kind)
    : core::Error(describe(kind))
    , m_case(kind)
{}

QCoro::Task<bool>
connectRuntimeServiceSocket(QLocalSocket *socket, QString path, std::stop_token stop)
{
    throwIfStopped(stop);
    socket->connectToServer(path);
    while (socket->state() == QLocalSocket::ConnectingState) {
        co_await socketActivity(socket, stop);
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

QCoro::Task<void>
writeRuntimeServiceMessage(QLocalSocket *socket, QByteArray message, std::stop_token stop)
{
    throwIfStopped(stop);
    const QByteArray frame = runtimeServiceFrame(message);
    if (!isOpen(socket) || socket->write(frame) != frame.size()) {
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::ConnectionClosed);
    }
    while (socket->bytesToWrite() > 0) {
        if (!isOpen(socket)) {
            throw RuntimeServiceConnectionError(
                RuntimeServiceConnectionError::Case::ConnectionClosed);
        }
        co_await socketActivity(socket, stop);
    }
}

QCoro::Task<QByteArray>
readRuntimeServiceMessage(QLocalSocket *socket, qint64 maximumSize, std::stop_token stop)
{
    co_await awaitBytes(socket, headerSize, stop);
    std::array<char, headerSize> header{};
    socket->read(header.data(), headerSize);
    const qint64 length = qFromBigEndian<quint32>(header.data());
    if (length > std::min(maximumSize, maximumMessageSize)) {
        throw RuntimeServiceConnectionError(RuntimeServiceConnectionError::Case::MessageTooLarge);
    }
    co_await awaitBytes(socket, length, stop);
    QByteArray message = socket->read(length);
    co_return message;
}

} // namespace tavolen::protocol
