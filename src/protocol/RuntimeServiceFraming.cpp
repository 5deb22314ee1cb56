#include "protocol/RuntimeServiceFraming.h"

#include <QLocalSocket>
#include <QMetaObject>
#include <QThread>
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

// What socketActivity waits on: woken once, by news through the event loop or by a stop at once.
class Activity
{
public:
    // Suspends until the activity is woken. GCC 12 may await a copy of the awaiter, so it only
    // points at the activity.
    class Awaiter
    {
    public:
        explicit Awaiter(Activity *activity)
            : m_activity(activity)
        {}
        // NOLINTBEGIN(readability-identifier-naming): the names co_await calls
        [[nodiscard]] bool await_ready() const noexcept { return m_activity->m_woken; }
        void await_suspend(std::coroutine_handle<> waiting) const noexcept
        {
            m_activity->m_waiting = waiting;
        }
        void await_resume() const noexcept {}
        // NOLINTEND(readability-identifier-naming)

    private:
        Activity *m_activity;
    };

    // The waiting coroutine may end, and this activity with it, before the call returns.
    void wake()
    {
        m_woken = true;
        if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, nullptr)) {
            waiting.resume();
        }
    }

private:
    bool m_woken = false;
    std::coroutine_handle<> m_waiting;
};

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
    Activity activity;
    QTimer wake;
    wake.setSingleShot(true);
    const auto wakeNow = [&wake]() { wake.start(0); };
    QObject::connect(socket, &QLocalSocket::readyRead, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::bytesWritten, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::stateChanged, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::errorOccurred, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::readChannelFinished, &wake, wakeNow);
    QObject::connect(socket, &QLocalSocket::aboutToClose, &wake, wakeNow);
    QObject::connect(&wake, &QTimer::timeout, &wake, [&activity]() { activity.wake(); });
    // A fallback wake-up; news restarts the timer at zero.
    wake.start(std::chrono::minutes(10));
    const auto stopNow = [&activity, &wake]() {
        if (QThread::currentThread() == wake.thread()) {
            activity.wake();
        } else {
            QMetaObject::invokeMethod(&wake, "start", Qt::QueuedConnection, Q_ARG(int, 0));
        }
    };
    const std::stop_callback onStop(stop, stopNow);
    const Activity::Awaiter woken(&activity);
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
