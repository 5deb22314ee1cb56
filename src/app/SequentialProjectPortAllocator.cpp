/*
 * Three allocators share one rule. They collect every host, HTTPS and database port of the given
 * projects and return the first port from the allocator's start that is not in that set. Only the
 * host allocator counts a project without a host port as holding its own start port.
 */
#include "app/SequentialProjectPortAllocator.h"

#include <QSet>

namespace tavolen::app {

namespace {

constexpr qint64 lastPort = 65535;

// The ports every project holds; a project without a host port holds `absentHostPort` when one
// is given.
QSet<qint64> usedPorts(const QList<core::Project> &projects, std::optional<qint64> absentHostPort)
{
    QSet<qint64> used;
    for (const core::Project &project : projects) {
        // With start 8000, a project with no host port and HTTPS port 8001 makes the used set
        // {8000, 8001}, so the host allocator returns 8002.
        if (const auto hostPort = project.hostPort ? project.hostPort : absentHostPort) {
            used.insert(*hostPort);
        }
        if (project.httpsPort) {
            used.insert(*project.httpsPort);
        }
        if (project.databasePort) {
            used.insert(*project.databasePort);
        }
    }
    return used;
}

// The first port from `firstPort` to the last port that is not used; `firstPort` when all are.
qint64 firstFreePort(qint64 firstPort, const QSet<qint64> &used)
{
    for (qint64 port = firstPort; port <= lastPort; ++port) {
        if (!used.contains(port)) {
            return port;
        }
    }
    // When every port up to 65535 is taken, the start port is returned even though it is in use.
    return firstPort;
}

} // namespace

SequentialProjectPortAllocator::SequentialProjectPortAllocator(qint64 firstPort)
    : m_firstPort(firstPort)
{
    // Checked only in builds where Q_ASSERT is active.
    Q_ASSERT(firstPort >= 0 && firstPort <= lastPort);
}

qint64 SequentialProjectPortAllocator::nextPort(const QList<core::Project> &projects) const
{
    return firstFreePort(m_firstPort, usedPorts(projects, m_firstPort));
}

SequentialProjectHTTPSPortAllocator::SequentialProjectHTTPSPortAllocator(qint64 firstPort)
    : m_firstPort(firstPort)
{
    Q_ASSERT(firstPort >= 0 && firstPort <= lastPort);
}

qint64 SequentialProjectHTTPSPortAllocator::nextPort(const QList<core::Project> &projects) const
{
    return firstFreePort(m_firstPort, usedPorts(projects, std::nullopt));
}

SequentialProjectDatabasePortAllocator::SequentialProjectDatabasePortAllocator(qint64 firstPort)
    : m_firstPort(firstPort)
{
    Q_ASSERT(firstPort >= 0 && firstPort <= lastPort);
}

qint64 SequentialProjectDatabasePortAllocator::nextPort(const QList<core::Project> &projects) const
{
    return firstFreePort(m_firstPort, usedPorts(projects, std::nullopt));
}

} // namespace tavolen::app
