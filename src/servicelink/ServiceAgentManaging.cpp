/*
 * Gives each service state a fixed text name and builds the message for an administrator
 * authentication that was declined, with the prompt's own words appended when there are any.
 */
#include "servicelink/ServiceAgentManaging.h"

namespace tavolen::servicelink {

// Each enumerator maps to a camel-case name, for example RequiresApproval to "requiresApproval".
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
    // Reached only for a value outside the enumerators, which gets an empty string.
    return {};
}

// A detail of "Canceled" yields the fixed sentence followed by " (Canceled)"; an empty detail adds
// nothing.
ServiceAgentAuthenticationError::ServiceAgentAuthenticationError(const QString &detail)
    : core::Error(
        QStringLiteral("Tavolen Runtime Service was not enabled: the administrator "
                       "authentication was dismissed or refused.")
        + (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + QLatin1Char(')')))
{}

} // namespace tavolen::servicelink
