#pragma once

#include "core/Error.h"
#include "core/FileDescriptor.h"
#include "runtime/LANForwarding.h"

#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QThread>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavolen::runtime {

// The listener of a project's LAN forwarding could not be set up (the port is taken, no
// permission); the description names the port and the system's reason.
class LANListenerError : public core::Error
{
public:
    LANListenerError(qint64 port, int systemError);

    [[nodiscard]] qint64 port() const noexcept { return m_port; }
    [[nodiscard]] int systemError() const noexcept { return m_systemError; }

private:
    qint64 m_port;
    int m_systemError;
};

// Lets other devices on the local network reach a project: per project one TCP listener on this
// computer, and per accepted connection one connection to the project's HTTPS proxy container,
// with bytes copied both ways (an end that finishes sending is passed on as a half-close).
// Shared by reference; all socket work runs on one thread of its own, and the two tables are
// guarded by one lock that is never held while a socket is opened or closed.
class TavolenLANTCPForwarder final : public LANForwarding
{
public:
    // The port given to start() is not a TCP port.
    class Error : public core::Error
    {
    public:
        explicit Error(qint64 port);

        [[nodiscard]] qint64 port() const noexcept { return m_port; }
        [[nodiscard]] bool operator==(const Error &other) const noexcept
        {
            return m_port == other.m_port;
        }

    private:
        qint64 m_port;
    };

    static constexpr quint16 proxyPort = 443;
    static constexpr qsizetype chunkSize = 65536;

    // Listens on `listenAddress` (every local address by default) and connects to `targetPort`
    // of the target host.
    explicit TavolenLANTCPForwarder(const QHostAddress &listenAddress = QHostAddress::Any,
                                    quint16 targetPort = proxyPort);
    ~TavolenLANTCPForwarder() override;

    TavolenLANTCPForwarder(const TavolenLANTCPForwarder &) = delete;
    TavolenLANTCPForwarder &operator=(const TavolenLANTCPForwarder &) = delete;
    TavolenLANTCPForwarder(TavolenLANTCPForwarder &&) = delete;
    TavolenLANTCPForwarder &operator=(TavolenLANTCPForwarder &&) = delete;

    // Stops the project's forwarding, then listens on `port` (0 picks a free one) and relays each
    // connection to `targetHost` (an address or a name). The port is bound before this returns.
    // Throws Error for a port outside 0 to 65535 and LANListenerError when it cannot listen.
    void start(const QUuid &projectID, qint64 port, const QString &targetHost) override;

    // Closes the project's listener and every connection it relays; when this returns the port
    // is free. Does nothing for a project that is not forwarded. Never fails.
    void stop(const QUuid &projectID) override;

    // The port the project's listener is bound to, if it has one.
    [[nodiscard]] std::optional<quint16> listeningPort(const QUuid &projectID) const;
    // Live connections of the project, inbound and outbound.
    [[nodiscard]] qsizetype connectionCount(const QUuid &projectID) const;

private:
    class Listener;
    class Connection;
    using ConnectionList = std::vector<std::shared_ptr<Connection>>;

    [[nodiscard]] core::FileDescriptor bindListener(qint64 port) const;
    void accept(const Listener &listener, core::FileDescriptor inbound);
    void
    removeConnections(const QUuid &projectID, const Connection *first, const Connection *second);
    void post(std::function<void()> work);
    void runOnQueue(const std::function<void()> &work);

    QHostAddress m_listenAddress;
    quint16 m_targetPort;
    QThread m_queue;
    QObject *m_queueContext; // lives on m_queue; deleted when it finishes

    mutable std::mutex m_lock;
    QHash<QUuid, std::shared_ptr<Listener>> m_listeners;
    QHash<QUuid, ConnectionList> m_connections;
};

} // namespace tavolen::runtime
