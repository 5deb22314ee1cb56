/*
 * Reads who is at the other end of a connected socket and decides whether it may talk to the
 * service. ofSocket fills a RuntimeServicePeer from SO_PEERCRED and /proc/<pid>/exe. The check is
 * built once with canonical installation folders, then compares the peer's user, executable name
 * and folder against them.
 */
#include "service/RuntimeServicePeerCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/socket.h>
#include <utility>

namespace tavolen::service {

std::optional<RuntimeServicePeer> RuntimeServicePeer::ofSocket(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A failed or short read, or a pid of zero or below, yields no peer at all.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials || credentials.pid <= 0) {
        return std::nullopt;
    }
    RuntimeServicePeer peer;
    peer.processID = credentials.pid;
    peer.userID = credentials.uid;
    peer.executable = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(credentials.pid));
    return peer;
}

RuntimeServicePeerCheck::RuntimeServicePeerCheck(uid_t servedUserID,
                                                 QStringList installationFolders)
    : m_servedUserID(servedUserID)
{
    for (const QString &folder : std::as_const(installationFolders)) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        // Folders that do not resolve are dropped, so they can never match.
        if (!canonical.isEmpty()) {
            m_installationFolders.append(canonical);
        }
    }
}

bool RuntimeServicePeerCheck::admits(const RuntimeServicePeer &peer) const
{
    // Root is admitted alongside the served user.
    if (peer.userID != m_servedUserID && peer.userID != 0) {
        return false;
    }
    if (peer.executable.isEmpty()) {
        return false;
    }
    const QFileInfo executable(peer.executable);
    // Both sides canonical, so a folder is compared as a whole, never as a prefix.
    const QString canonical = executable.canonicalFilePath();
    // Refuses a path that changes when resolved, such as one through a link or "..", and one that
    // no longer exists.
    if (canonical.isEmpty() || canonical != QDir::cleanPath(peer.executable)
        || !executable.isFile()) {
        return false;
    }
    const QFileInfo resolved(canonical);
    if (!resolved.fileName().startsWith(u"tavolen", Qt::CaseInsensitive)) {
        return false;
    }
    // Only the executable's own folder counts: /opt/t/bin/tavolen matches "/opt/t/bin" but not
    // "/opt/t".
    return m_installationFolders.contains(resolved.absolutePath());
}

} // namespace tavolen::service
