#pragma once

#include <QString>
#include <QUuid>

namespace tavolen::runtime {

// Forwards a project's port on this computer to its HTTPS proxy container, so that other devices
// on the local network reach the project.
class LANForwarding
{
public:
    virtual ~LANForwarding() = default;

    // Replaces the project's forwarding by a listener on `port` that relays to `targetHost`.
    virtual void start(const QUuid &projectID, qint64 port, const QString &targetHost) = 0;
    // Ends the project's listener and its connections; never fails.
    virtual void stop(const QUuid &projectID) = 0;

protected:
    LANForwarding() = default;
    LANForwarding(const LANForwarding &) = default;
    LANForwarding &operator=(const LANForwarding &) = default;
};

} // namespace tavolen::runtime
