/*
 * Decides whether this process becomes the single running instance by trying a lock file beside
 * the socket path and, when that succeeds, listening on the local socket. When another process
 * holds the lock, claim hands over to notifyRunningInstance, which keeps connecting to the socket
 * until a deadline and writes a one-line activation message. The listening side emits
 * activationRequested for each connection that sends a newline and then drops that connection,
 * which ends the sender's wait.
 */
#include "ui/SingleInstance.h"

#include "app/AppConstants.h"
#include "core/Error.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorotimer.h>

namespace tavolen::ui {

namespace {

// The trailing newline marks a complete request; the server reacts to the first read that contains
// one.
const QByteArray activationMessage = QByteArrayLiteral("show\n");

} // namespace

SingleInstance::SingleInstance(QString socketPath, Timing timing, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
    , m_timing(timing)
    , m_lock(m_socketPath + QStringLiteral(".lock"))
{
    // Zero turns off staleness by age, so a first instance keeps its lock however long it runs.
    m_lock.setStaleLockTime(0);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *connection = m_server.nextPendingConnection()) {
            connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            // Disconnecting after the request ends the sender's waitForDisconnected, and the
            // disconnected signal then schedules this socket's deletion.
            connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
                if (connection->readAll().contains('\n')) {
                    emit activationRequested();
                    connection->disconnectFromServer();
                }
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Falls back to the temporary folder when the platform reports no runtime location.
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    return QDir(folder).filePath(app::AppConstants::bundleIdentifier()
                                 + QStringLiteral(".instance"));
}

QCoro::Task<bool> SingleInstance::claim()
{
    // A timeout of zero tries once without waiting.
    if (m_lock.tryLock(0)) {
        // Holding the lock, any socket file left here is a crashed instance's.
        QLocalServer::removeServer(m_socketPath);
        if (!m_server.listen(m_socketPath)) {
            throw core::Error(QStringLiteral("Tavolen could not listen at %1: %2")
                                  .arg(m_socketPath, m_server.errorString()));
        }
        co_return true;
    }
    const bool notified = co_await notifyRunningInstance();
    if (!notified) {
        throw core::Error(QStringLiteral("Another Tavolen is running but does not answer at %1.")
                              .arg(m_socketPath));
    }
    co_return false;
}

QCoro::Task<bool> SingleInstance::notifyRunningInstance()
{
    // With the default 3 s patience and 100 ms pause, a first launch that never listens is tried
    // about thirty times before this returns false.
    const auto deadline = std::chrono::steady_clock::now() + m_timing.patience;
    while (true) {
        // A fresh socket each round, destroyed at the end of the iteration.
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (socket.state() == QLocalSocket::ConnectingState) {
            co_await qCoro(socket).waitForConnected(m_timing.patience);
        }
        if (socket.state() == QLocalSocket::ConnectedState) {
            socket.write(activationMessage);
            co_await qCoro(socket).waitForBytesWritten(m_timing.patience);
            co_await qCoro(socket).waitForDisconnected(m_timing.patience);
            // Reports success once connected, whether or not the two waits above end before their
            // timeouts.
            co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        // The first launch holds the lock but may not be listening yet.
        co_await QCoro::sleepFor(m_timing.pause);
    }
}

} // namespace tavolen::ui
