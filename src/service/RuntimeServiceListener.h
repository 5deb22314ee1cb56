#pragma once

#include "core/FileDescriptor.h"
#include "service/RuntimeServiceLog.h"
#include "service/RuntimeServicePeerCheck.h"
#include "service/TavolenRuntimeServiceRequestHandler.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <list>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace tavolen::service {

class RuntimeServiceConnection;

// What one connection may take from the service before it is dropped.
struct RuntimeServiceConnectionLimits
{
    // How long a peer has to send its whole request, and again to take the whole reply; the
    // application writes its request at once after connecting.
    std::chrono::milliseconds requestDeadline{5000};
    // The largest request read. Every request the application sends carries at most one project
    // record, a few kilobytes; the bound keeps what an unfinished request holds small and its
    // decoding short on the service's one thread.
    qint64 maximumRequestSize = qint64(64) * 1024;
    // Connections still sending their request. A new peer beyond it drops the oldest of them, so
    // idle peers cannot shut a new one out.
    int maximumUnfinishedConnections = 32;
    // How long accepting waits when the process has no file descriptor left and no unfinished
    // connection to give one back.
    std::chrono::milliseconds acceptPause{100};
};

// The answer to one request message: the decoded request's response from the handler, or a
// failure with the decoding error's text for bytes that are no request; encoded, or empty when
// the response cannot be encoded. Never fails. Logs the request's kind, its project, the
// response's case and the time taken, when `log` is set.
QCoro::Task<QByteArray>
answerRuntimeServiceMessage(std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler,
                            QByteArray message,
                            RuntimeServiceLog log = {});

// Accepts connections on a listening Unix stream socket and serves one request on each: checks
// the peer before reading a byte (a refused peer's connection is closed), reads one frame,
// answers it, writes one frame and closes. A request runs to its end even when its peer goes
// away. Every connection shares the one handler. A connection that does not deliver its request
// (or take its reply) within the deadline, or announces a request over the limit, is closed;
// what a connection may hold before its request is whole is bounded by the request limit.
class RuntimeServiceListener
{
public:
    // `listeningSocket` is non-blocking.
    RuntimeServiceListener(core::FileDescriptor listeningSocket,
                           RuntimeServicePeerCheck peerCheck,
                           std::shared_ptr<TavolenRuntimeServiceRequestHandler> handler,
                           RuntimeServiceLog log,
                           RuntimeServiceConnectionLimits limits = {});
    RuntimeServiceListener(const RuntimeServiceListener &) = delete;
    RuntimeServiceListener &operator=(const RuntimeServiceListener &) = delete;
    ~RuntimeServiceListener();

private:
    void acceptPending();
    void serve(core::FileDescriptor connection);
    // Purges ended entries and those past their request, then counts the rest.
    int unfinishedConnections();
    // Closes the oldest connection still sending its request; false when there is none.
    bool dropOldestUnfinished(const QString &reason);
    void pauseAccepting(int error);

    core::FileDescriptor m_listeningSocket;
    RuntimeServicePeerCheck m_peerCheck;
    std::shared_ptr<TavolenRuntimeServiceRequestHandler> m_handler;
    RuntimeServiceLog m_log;
    RuntimeServiceConnectionLimits m_limits;
    // Oldest first; an entry may have ended or moved past its request since.
    std::list<std::weak_ptr<RuntimeServiceConnection>> m_unfinished;
    // Set when accepting paused for want of descriptors, until a connection is accepted again;
    // a pause is logged once, not each time it is tried again.
    bool m_starved = false;
    // Counts the rounds of accepting; a connection remembers the round it came in.
    quint64 m_round = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_resume;
};

} // namespace tavolen::service
