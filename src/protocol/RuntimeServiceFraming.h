#pragma once

#include "core/Error.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <stop_token>

class QLocalSocket;

namespace tavolen::protocol {

// One message on a connected stream socket is a 4-byte big-endian length followed by that many
// bytes. A zero length is a legal, empty message.
constexpr qint64 maximumMessageSize = qint64(16) * 1024 * 1024;
constexpr qint64 runtimeServiceFrameHeaderSize = 4;

// A message could not be carried: the connection closed before a whole message went through, or
// a length is over the limit. Equal when the cases are equal.
class RuntimeServiceConnectionError : public core::Error
{
public:
    enum class Case { ConnectionClosed, MessageTooLarge };

    explicit RuntimeServiceConnectionError(Case kind);

    [[nodiscard]] Case kind() const noexcept { return m_case; }

    friend bool operator==(const RuntimeServiceConnectionError &a,
                           const RuntimeServiceConnectionError &b)
    {
        return a.m_case == b.m_case;
    }

private:
    Case m_case;
};

// The length header and the bytes. Throws RuntimeServiceConnectionError (MessageTooLarge) for a
// message over the limit.
[[nodiscard]] QByteArray runtimeServiceFrame(const QByteArray &message);

// Each wait below ends with ConnectionClosed when `stop` is asked to stop: at once when asked on
// the socket's thread, even with no event loop running, otherwise on that thread's event loop.
// What the socket holds then is the caller's to give up.

// Connects the socket to the server at `path`, waiting only while the connection is still being
// made; true when it is connected. A missing socket or one nobody listens on fails at once.
QCoro::Task<bool>
connectRuntimeServiceSocket(QLocalSocket *socket, QString path, std::stop_token stop = {});

// Writes one frame and waits until the socket has handed all of it to the system. The socket
// must be connected and outlive the call.
QCoro::Task<void>
writeRuntimeServiceMessage(QLocalSocket *socket, QByteArray message, std::stop_token stop = {});

// Reads exactly one frame and returns its bytes; bytes after it stay in the socket. A length
// over `maximumSize` (at most maximumMessageSize) fails with MessageTooLarge before anything
// more is read.
QCoro::Task<QByteArray> readRuntimeServiceMessage(QLocalSocket *socket,
                                                  qint64 maximumSize = maximumMessageSize,
                                                  std::stop_token stop = {});

} // namespace tavolen::protocol
