#include "runtime/TavolenLANTCPForwarder.h"

#include "core/FileDescriptor.h"
#include "runtime/LANForwarderHostLookup.h"
#include "runtime/SystemLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <semaphore>
#include <sys/socket.h>
#include <unistd.h>

namespace tavolen::runtime {

namespace {

const QString logCategory = QStringLiteral("lan-forwarder");

// Accepts per wake-up, and chunks per direction per wake-up, so one busy peer cannot starve the
// others on the forwarder's thread.
constexpr int acceptBatch = 64;
constexpr int relayBatch = 16;
// How long a listener rests when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds acceptBackoff{100};

// Socket address of `address` and `port`; false for an address that is neither IPv4 nor IPv6.
bool socketAddress(const QHostAddress &address,
                   quint16 port,
                   sockaddr_storage &storage,
                   socklen_t &length)
{
    storage = {};
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        ipv4.sin_addr.s_addr = htonl(address.toIPv4Address());
        std::memcpy(&storage, &ipv4, sizeof ipv4);
        length = sizeof ipv4;
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&ipv6.sin6_addr, bytes.c, sizeof bytes.c);
        ipv6.sin6_scope_id = address.scopeId().toUInt();
        std::memcpy(&storage, &ipv6, sizeof ipv6);
        length = sizeof ipv6;
        return true;
    }
    return false;
}

void setOption(int fd, int level, int option, int value)
{
    // Best effort: a socket without the option still works.
    (void)setsockopt(fd, level, option, &value, sizeof value);
}

// For objects that may be inside one of their own signals when their owner goes.
struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

// A notifier may be retired from inside its own activation: take it off the event loop now and
// delete it later.
void retire(QSocketNotifier *&notifier)
{
    if (notifier != nullptr) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
}

quint16 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &address, sizeof ipv6);
        return ntohs(ipv6.sin6_port);
    }
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &address, sizeof ipv4);
    return ntohs(ipv4.sin_port);
}

// accept(2): errors of the one pending connection, to be treated like "try again".
bool isPendingConnectionError(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPERM:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

bool isResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Work handed to the forwarder's thread.
class WorkEvent : public QEvent
{
public:
    explicit WorkEvent(std::function<void()> work)
        : QEvent(type())
        , m_work(std::move(work))
    {}

    static QEvent::Type type()
    {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }

    void run() const { m_work(); }

private:
    std::function<void()> m_work;
};

// The object of the forwarder's thread: runs the work posted to it.
class QueueContext : public QObject
{
protected:
    bool event(QEvent *event) override
    {
        if (event->type() == WorkEvent::type()) {
            static_cast<WorkEvent *>(event)->run();
            return true;
        }
        return QObject::event(event);
    }
};

} // namespace

// One project's listening socket. Bound on the caller's thread; accepts on the queue.
class TavolenLANTCPForwarder::Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(TavolenLANTCPForwarder *owner,
             QUuid projectID,
             QString targetHost,
             core::FileDescriptor fd)
        : m_owner(owner)
        , m_projectID(projectID)
        , m_targetHost(std::move(targetHost))
        , m_fd(std::move(fd))
    {
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (getsockname(m_fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) == 0) {
            m_port = portOf(bound);
        }
    }

    ~Listener() { cancel(); }

    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    Listener(Listener &&) = delete;
    Listener &operator=(Listener &&) = delete;

    [[nodiscard]] const QUuid &projectID() const { return m_projectID; }
    [[nodiscard]] const QString &targetHost() const { return m_targetHost; }
    [[nodiscard]] quint16 port() const { return m_port; }

    // On the queue.
    void start()
    {
        if (!m_fd.valid()) {
            return;
        }
        m_notifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Read);
        std::weak_ptr<Listener> weak = weak_from_this();
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [weak] {
            if (const auto self = weak.lock()) {
                self->acceptPending();
            }
        });
        m_restTimer = new QTimer(m_notifier);
        m_restTimer->setSingleShot(true);
        m_restTimer->setInterval(acceptBackoff);
        QObject::connect(m_restTimer, &QTimer::timeout, m_notifier, [weak] {
            if (const auto self = weak.lock(); self && self->m_notifier != nullptr) {
                self->m_notifier->setEnabled(true);
            }
        });
    }

    // On the queue (or before start()). Frees the port at once.
    void cancel()
    {
        if (m_restTimer != nullptr) {
            m_restTimer->stop();
            m_restTimer = nullptr; // a child of the notifier
        }
        retire(m_notifier);
        m_fd.close();
    }

private:
    void acceptPending()
    {
        for (int i = 0; i < acceptBatch && m_fd.valid(); ++i) {
            core::FileDescriptor inbound(
                accept4(m_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (inbound.valid()) {
                m_owner->accept(*this, std::move(inbound));
                continue;
            }
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            if (isPendingConnectionError(error)) {
                continue;
            }
            if (isResourceShortage(error)) {
                rest();
                return;
            }
            writeSystemLog(logCategory,
                           QStringLiteral("Tavolen LAN listener failed: ")
                               + core::systemReason(error));
            // A failed listener stays in the table until the next stop.
            retire(m_notifier);
            return;
        }
    }

    // Out of descriptors or memory: the pending connection stays queued and the level-triggered
    // notifier would fire at once again, so pause it.
    void rest()
    {
        if (m_notifier != nullptr) {
            m_notifier->setEnabled(false);
            m_restTimer->start();
        }
    }

    TavolenLANTCPForwarder *m_owner;
    QUuid m_projectID;
    QString m_targetHost;
    core::FileDescriptor m_fd;
    quint16 m_port = 0;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_restTimer = nullptr;
};

// One end of a relayed pair: the inbound connection from the LAN or the outbound one to the
// proxy. Bytes read here wait in this end's buffer until the partner has taken them, so each
// direction has at most one chunk in flight and keeps its order. Lives on the queue.
class TavolenLANTCPForwarder::Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection(TavolenLANTCPForwarder *owner, QUuid projectID, core::FileDescriptor fd)
        : m_owner(owner)
        , m_projectID(projectID)
        , m_fd(std::move(fd))
        , m_buffer(std::make_unique_for_overwrite<char[]>(chunkSize))
    {}

    ~Connection()
    {
        retire(m_readNotifier);
        retire(m_writeNotifier);
        m_fd.close();
    }

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    Connection(Connection &&) = delete;
    Connection &operator=(Connection &&) = delete;

    void setPartner(const std::shared_ptr<Connection> &partner) { m_partner = partner; }

    // The inbound end: it reads once the outbound end has connected.
    void startAccepted()
    {
        setOption(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
        watch(false);
    }

    // The outbound end: resolves `host` unless it is an address, then connects to `port`.
    void connectTo(const QString &host, quint16 port)
    {
        m_targetPort = port;
        if (const QHostAddress address(host); !address.isNull()) {
            m_candidates = {address};
            connectNextCandidate();
            return;
        }
        std::weak_ptr<Connection> weak = weak_from_this();
        auto answered = [weak](const QHostInfo &info) {
            if (const auto self = weak.lock(); self && !self->m_cancelled) {
                self->m_candidates = info.addresses();
                self->connectNextCandidate();
            }
        };
        m_lookup.reset(new LANForwarderHostLookup(std::move(answered)));
        QHostInfo::lookupHost(host, m_lookup.get(), SLOT(finished(QHostInfo)));
    }

    // Closes both ends of the pair and takes them out of the table.
    void cancelPair()
    {
        const std::shared_ptr<Connection> partner = m_partner.lock();
        cancel();
        if (partner) {
            partner->cancel();
        }
        m_owner->removeConnections(m_projectID, this, partner.get());
    }

    void cancel()
    {
        m_cancelled = true;
        retire(m_readNotifier);
        retire(m_writeNotifier);
        m_fd.close();
    }

private:
    // Notifiers for the current descriptor; reading starts enabled or not.
    void watch(bool reading)
    {
        retire(m_readNotifier);
        retire(m_writeNotifier);
        std::weak_ptr<Connection> weak = weak_from_this();
        m_readNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Read);
        m_readNotifier->setEnabled(reading);
        QObject::connect(m_readNotifier, &QSocketNotifier::activated, m_readNotifier, [weak] {
            if (const auto self = weak.lock()) {
                self->relay();
            }
        });
        m_writeNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Write);
        m_writeNotifier->setEnabled(m_connecting);
        QObject::connect(m_writeNotifier, &QSocketNotifier::activated, m_writeNotifier, [weak] {
            if (const auto self = weak.lock()) {
                self->writable();
            }
        });
    }

    void connectNextCandidate()
    {
        while (!m_candidates.isEmpty()) {
            const QHostAddress address = m_candidates.takeFirst();
            sockaddr_storage target{};
            socklen_t length = 0;
            if (!socketAddress(address, m_targetPort, target, length)) {
                continue;
            }
            m_fd = core::FileDescriptor(
                ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!m_fd.valid()) {
                continue;
            }
            setOption(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
            if (::connect(m_fd.get(), reinterpret_cast<const sockaddr *>(&target), length) == 0) {
                connected();
                return;
            }
            if (errno == EINPROGRESS) {
                m_connecting = true;
                watch(false);
                return;
            }
            m_fd.close();
        }
        // No address of the proxy could be reached: the LAN client sees its connection close.
        cancelPair();
    }

    void connected()
    {
        m_connecting = false;
        watch(true);
        if (const auto partner = m_partner.lock(); partner && partner->m_readNotifier != nullptr) {
            partner->m_readNotifier->setEnabled(true);
        }
    }

    void writable()
    {
        if (m_connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
            if (error != 0) {
                retire(m_readNotifier);
                retire(m_writeNotifier);
                m_fd.close();
                m_connecting = false;
                connectNextCandidate();
                return;
            }
            connected();
            return;
        }
        flushPartner();
    }

    // Reads from this end and sends to the partner until this end has nothing more, the
    // partner cannot take more, or the batch is used up.
    void relay()
    {
        const std::shared_ptr<Connection> partner = m_partner.lock();
        if (!partner || partner->m_cancelled) {
            cancelPair();
            return;
        }
        for (int round = 0; round < relayBatch; ++round) {
            const ssize_t received = ::recv(m_fd.get(), m_buffer.get(), chunkSize, 0);
            if (received > 0) {
                m_pendingBegin = 0;
                m_pendingEnd = received;
                if (!partner->sendPending(*this)) {
                    cancelPair();
                    return;
                }
                if (m_pendingBegin < m_pendingEnd) {
                    // The partner is full: stop reading until it has taken this chunk.
                    m_readNotifier->setEnabled(false);
                    partner->m_writeNotifier->setEnabled(true);
                    return;
                }
                continue;
            }
            if (received == 0) {
                // This end finished sending: pass the half-close on and keep the other
                // direction open until it finishes as well.
                m_readNotifier->setEnabled(false);
                m_finishedSending = true;
                ::shutdown(partner->m_fd.get(), SHUT_WR);
                if (partner->m_finishedSending) {
                    cancelPair();
                }
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                cancelPair();
            }
            return;
        }
    }

    // Sends what `source` read and this end has not taken yet; false on a send error.
    bool sendPending(Connection &source)
    {
        while (source.m_pendingBegin < source.m_pendingEnd) {
            const ssize_t sent
                = ::send(m_fd.get(),
                         source.m_buffer.get() + source.m_pendingBegin,
                         static_cast<size_t>(source.m_pendingEnd - source.m_pendingBegin),
                         MSG_NOSIGNAL);
            if (sent > 0) {
                source.m_pendingBegin += sent;
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            } else {
                return false;
            }
        }
        return true;
    }

    void flushPartner()
    {
        const std::shared_ptr<Connection> partner = m_partner.lock();
        if (!partner || partner->m_cancelled || !sendPending(*partner)) {
            cancelPair();
            return;
        }
        if (partner->m_pendingBegin == partner->m_pendingEnd) {
            m_writeNotifier->setEnabled(false);
            partner->m_readNotifier->setEnabled(true);
        }
    }

    TavolenLANTCPForwarder *m_owner;
    QUuid m_projectID;
    core::FileDescriptor m_fd;
    std::weak_ptr<Connection> m_partner;
    std::unique_ptr<char[]> m_buffer;
    ssize_t m_pendingBegin = 0;
    ssize_t m_pendingEnd = 0;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QList<QHostAddress> m_candidates;
    std::unique_ptr<LANForwarderHostLookup, DeleteLater> m_lookup;
    quint16 m_targetPort = 0;
    bool m_connecting = false;
    bool m_finishedSending = false;
    bool m_cancelled = false;
};

LANListenerError::LANListenerError(qint64 port, int systemError)
    : core::Error(QStringLiteral("Could not listen on port %1 for LAN Access: %2.")
                      .arg(port)
                      .arg(core::systemReason(systemError)))
    , m_port(port)
    , m_systemError(systemError)
{}

TavolenLANTCPForwarder::Error::Error(qint64 port)
    : core::Error(QStringLiteral("Invalid LAN port: %1.").arg(port))
    , m_port(port)
{}

TavolenLANTCPForwarder::TavolenLANTCPForwarder(const QHostAddress &listenAddress,
                                               quint16 targetPort)
    : m_listenAddress(listenAddress)
    , m_targetPort(targetPort)
    , m_queueContext(new QueueContext)
{
    m_queue.setObjectName(QStringLiteral("tavolen.lan-forwarder"));
    m_queueContext->moveToThread(&m_queue);
    QObject::connect(&m_queue, &QThread::finished, m_queueContext, &QObject::deleteLater);
    m_queue.start();
}

TavolenLANTCPForwarder::~TavolenLANTCPForwarder()
{
    QHash<QUuid, std::shared_ptr<Listener>> listeners;
    QHash<QUuid, ConnectionList> connections;
    {
        const std::lock_guard lock(m_lock);
        listeners.swap(m_listeners);
        connections.swap(m_connections);
    }
    runOnQueue([&listeners, &connections] {
        for (const auto &listener : std::as_const(listeners)) {
            listener->cancel();
        }
        for (const ConnectionList &list : std::as_const(connections)) {
            for (const auto &connection : list) {
                connection->cancel();
            }
        }
        listeners.clear();
        connections.clear();
    });
    m_queue.quit();
    m_queue.wait();
}

void TavolenLANTCPForwarder::start(const QUuid &projectID, qint64 port, const QString &targetHost)
{
    stop(projectID);
    if (port < 0 || port > 65535) {
        throw Error(port);
    }
    auto listener = std::make_shared<Listener>(this, projectID, targetHost, bindListener(port));
    std::shared_ptr<Listener> replaced;
    {
        const std::lock_guard lock(m_lock);
        replaced = std::exchange(m_listeners[projectID], listener);
    }
    // Listeners are started, cancelled and destroyed on the queue only: no reference stays here.
    post([listener = std::move(listener), replaced = std::move(replaced)] {
        if (replaced) {
            replaced->cancel();
        }
        listener->start();
    });
}

core::FileDescriptor TavolenLANTCPForwarder::bindListener(qint64 port) const
{
    const auto tcpPort = static_cast<quint16>(port);
    sockaddr_storage address{};
    socklen_t length = 0;
    core::FileDescriptor fd;
    if (m_listenAddress == QHostAddress::Any) {
        // Every local address, IPv6 and IPv4 on one socket where the host has IPv6.
        fd = core::FileDescriptor(
            ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.valid()) {
            setOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
            socketAddress(QHostAddress(QHostAddress::AnyIPv6), tcpPort, address, length);
        } else {
            socketAddress(QHostAddress(QHostAddress::AnyIPv4), tcpPort, address, length);
        }
    } else if (!socketAddress(m_listenAddress, tcpPort, address, length)) {
        throw LANListenerError(port, EAFNOSUPPORT);
    }
    if (!fd.valid()) {
        fd = core::FileDescriptor(
            ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }
    if (!fd.valid()) {
        throw LANListenerError(port, errno);
    }
    if (address.ss_family == AF_INET6 && m_listenAddress != QHostAddress::Any) {
        setOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
    }
    // Lets a restarted forwarder bind while old connections of the port linger in TIME_WAIT;
    // a second listener on the port is still refused. Never SO_REUSEPORT, which would let
    // another socket share the port.
    setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0
        || ::listen(fd.get(), SOMAXCONN) != 0) {
        throw LANListenerError(port, errno);
    }
    return fd;
}

void TavolenLANTCPForwarder::stop(const QUuid &projectID)
{
    std::shared_ptr<Listener> listener;
    ConnectionList connections;
    {
        const std::lock_guard lock(m_lock);
        listener = m_listeners.take(projectID);
        connections = m_connections.take(projectID);
    }
    if (!listener && connections.empty()) {
        return;
    }
    runOnQueue([&listener, &connections] {
        if (listener) {
            listener->cancel();
        }
        for (const auto &connection : connections) {
            connection->cancel();
        }
        listener.reset();
        connections.clear();
    });
}

std::optional<quint16> TavolenLANTCPForwarder::listeningPort(const QUuid &projectID) const
{
    const std::lock_guard lock(m_lock);
    const auto found = m_listeners.constFind(projectID);
    if (found == m_listeners.cend()) {
        return std::nullopt;
    }
    return (*found)->port();
}

qsizetype TavolenLANTCPForwarder::connectionCount(const QUuid &projectID) const
{
    const std::lock_guard lock(m_lock);
    const auto found = m_connections.constFind(projectID);
    return found == m_connections.cend() ? 0 : static_cast<qsizetype>(found->size());
}

void TavolenLANTCPForwarder::accept(const Listener &listener, core::FileDescriptor inbound)
{
    auto accepted = std::make_shared<Connection>(this, listener.projectID(), std::move(inbound));
    auto outbound
        = std::make_shared<Connection>(this, listener.projectID(), core::FileDescriptor());
    accepted->setPartner(outbound);
    outbound->setPartner(accepted);
    {
        const std::lock_guard lock(m_lock);
        // A connection that arrives while the project is being stopped or restarted belongs to
        // no listener any more; registering it would leave it running after the stop.
        const auto current = m_listeners.constFind(listener.projectID());
        if (current == m_listeners.cend() || current->get() != &listener) {
            return;
        }
        ConnectionList &list = m_connections[listener.projectID()];
        list.push_back(accepted);
        list.push_back(outbound);
    }
    accepted->startAccepted();
    outbound->connectTo(listener.targetHost(), m_targetPort);
}

void TavolenLANTCPForwarder::removeConnections(const QUuid &projectID,
                                               const Connection *first,
                                               const Connection *second)
{
    // Ends are destroyed after the lock is released.
    ConnectionList removed;
    {
        const std::lock_guard lock(m_lock);
        const auto found = m_connections.find(projectID);
        if (found == m_connections.end()) {
            return;
        }
        ConnectionList &list = *found;
        const auto isPairEnd = [first, second](const std::shared_ptr<Connection> &connection) {
            return connection.get() == first || connection.get() == second;
        };
        const auto kept
            = std::stable_partition(list.begin(), list.end(), [&isPairEnd](const auto &connection) {
                  return !isPairEnd(connection);
              });
        std::move(kept, list.end(), std::back_inserter(removed));
        list.erase(kept, list.end());
    }
}

void TavolenLANTCPForwarder::post(std::function<void()> work)
{
    QCoreApplication::postEvent(m_queueContext, new WorkEvent(std::move(work)));
}

void TavolenLANTCPForwarder::runOnQueue(const std::function<void()> &work)
{
    if (QThread::currentThread() == &m_queue) {
        work();
        return;
    }
    // The queue never blocks, so this waits at most for the callback it is running.
    std::binary_semaphore done(0);
    post([&work, &done] {
        work();
        done.release();
    });
    done.acquire();
}

} // namespace tavolen::runtime
