#pragma once

#include "core/Error.h"

#include <QString>

namespace tavolen::containers {

// A container operation that the manager or a container refused or could not finish.
class ContainerError : public core::Error
{
public:
    enum class Reason {
        NotPermitted,         // running containers needs root
        InvalidIdentifier,    // the identifier cannot name a container
        InvalidConfiguration, // the configuration cannot be run as it stands
        AlreadyExists,        // the container directory exists already
        NotFound,             // no container directory, or no root file system
        AlreadyCreated,       // create() on a container that is created and not stopped
        TimedOut,             // the container did not exit within the wait
        Unreadable,           // a root file system the service will not mount could not be read
        NoSpace,              // a root file system's contents need more space than there is
        InUse,                // a root file system to make again is attached or mounted
        CannotKeep,           // a root file system made again would not keep all it holds
        PartlyRemoved,        // what the user may not remove stays in the container's folder
    };

    ContainerError(Reason reason, QString containerId, const QString &description);

    [[nodiscard]] Reason reason() const noexcept { return m_reason; }
    [[nodiscard]] const QString &containerId() const noexcept { return m_containerId; }

private:
    Reason m_reason;
    QString m_containerId;
};

} // namespace tavolen::containers
