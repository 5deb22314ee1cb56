#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace tavolen::service {

// Who is at the other end of a connected local socket, as the kernel reports it at connect time.
struct RuntimeServicePeer
{
    pid_t processID = 0;
    uid_t userID = 0;
    // The target of /proc/<pid>/exe; empty when it cannot be read.
    QString executable;

    // Reads SO_PEERCRED and the peer's executable; absent when the credentials cannot be read.
    [[nodiscard]] static std::optional<RuntimeServicePeer> ofSocket(int socket);
};

// Decides whether a peer may talk to the service: its user must be the served user or root, and
// its executable must be a Tavolen program of the same installation, that is a file whose name
// begins with "tavolen" lying directly in one of the installation's folders (the service's own
// folder and the application's folder). A program deleted or replaced since it started is
// refused: its executable link no longer names an existing file.
class RuntimeServicePeerCheck
{
public:
    RuntimeServicePeerCheck(uid_t servedUserID, QStringList installationFolders);

    [[nodiscard]] bool admits(const RuntimeServicePeer &peer) const;

private:
    uid_t m_servedUserID;
    QStringList m_installationFolders; // canonical
};

} // namespace tavolen::service
