#include "servicelink/ServiceAgentManaging.h"

namespace tavolen::servicelink {

QString toText(ServiceAgentStatus status)
{
    switch (status) {
    case ServiceAgentStatus::NotRegistered:
        return QStringLiteral("notRegistered");
    case ServiceAgentStatus::Enabled:
        return QStringLiteral("enabled");
    case ServiceAgentStatus::RequiresApproval:
        return QStringLiteral("requiresApproval");
    case ServiceAgentStatus::NotFound:
        return QStringLiteral("notFound");
    case ServiceAgentStatus::Other:
        return QStringLiteral("other");
    }
    return {};
}

} // namespace tavolen::servicelink
