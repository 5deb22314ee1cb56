#pragma once

#include "service/RuntimeServicePeerCheck.h"
#include "service/TavolenRuntimeServiceRequestHandler.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <memory>

class QSocketNotifier;

namespace tavolen::service {

// The answer to one request message: the decoded request's response from the handler, or a
// failure with the decoding error's text for bytes that are no request; encoded, or empty when
// the response cannot be encoded. Never fails.
QCoro::Task<QByteArray>
answerRuntimeServiceMessage(std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler,
                            QByteArray message);

// Accepts connections on a listening Unix stream socket and serves one request on each: checks
// the peer before reading a byte (a refused peer's connection is closed), reads one frame,
// answers it, writes one frame and closes. A request runs to its end even when its peer goes
// away. Every connection shares the one handler.
class RuntimeServiceListener
{
public:
    // Takes ownership of `listeningSocket` (non-blocking).
    RuntimeServiceListener(int listeningSocket,
                           RuntimeServicePeerCheck peerCheck,
                           std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler);
    RuntimeServiceListener(const RuntimeServiceListener &) = delete;
    RuntimeServiceListener &operator=(const RuntimeServiceListener &) = delete;
    ~RuntimeServiceListener();

private:
    void acceptPending();

    int m_listeningSocket;
    RuntimeServicePeerCheck m_peerCheck;
    std::shared_ptr<TavolenRuntimeServiceRequestHandler> m_handler;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace tavolen::service
