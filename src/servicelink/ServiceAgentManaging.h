#pragma once

#include "core/Error.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace tavolen::servicelink {

// What the system's service manager knows of the user's runtime service.
enum class ServiceAgentStatus {
    NotRegistered,
    Enabled,
    RequiresApproval,
    NotFound,
    // Any state the registration does not know what to do with.
    Other,
};

[[nodiscard]] QString toText(ServiceAgentStatus status);

// The user dismissed the administrator's authentication that registering needs, or was refused
// it; the service manager was not asked. The description ends with the prompt's own words.
class ServiceAgentAuthenticationError : public core::Error
{
public:
    explicit ServiceAgentAuthenticationError(const QString &detail);
};

// The system's service manager as the registration sees it: the state of the user's runtime
// service, and its registration.
class ServiceAgentManaging
{
public:
    virtual ~ServiceAgentManaging() = default;

    // The service's current state; a service manager that cannot be asked reports NotFound.
    [[nodiscard]] virtual QCoro::Task<ServiceAgentStatus> status() const = 0;
    // Registers and starts the service; throws ServiceAgentAuthenticationError when the user
    // declined the authentication, else the service manager's error.
    [[nodiscard]] virtual QCoro::Task<void> registerAgent() = 0;

protected:
    ServiceAgentManaging() = default;
    ServiceAgentManaging(const ServiceAgentManaging &) = default;
    ServiceAgentManaging &operator=(const ServiceAgentManaging &) = default;
};

} // namespace tavolen::servicelink
