#include "app/LocalProjectPortAvailabilityChecker.h"

#include <QHostAddress>
#include <QTcpServer>

namespace tavolen::app {

QCoro::Task<bool> LocalProjectPortAvailabilityChecker::isAvailable(qint64 port)
{
    constexpr qint64 lastPort = 65535;
    if (port < 1 || port > lastPort) {
        co_return false;
    }
    // Binding is immediate; the server is closed again before the answer.
    QTcpServer server;
    const bool bound = server.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
    server.close();
    co_return bound;
}

} // namespace tavolen::app
