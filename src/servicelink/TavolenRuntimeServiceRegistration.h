#pragma once

#include "core/Error.h"
#include "servicelink/BuildOriginChecking.h"
#include "servicelink/ServiceAgentManaging.h"
#include "servicelink/TavolenRuntimeServiceRegistering.h"

#include <memory>

namespace tavolen::servicelink {

// The registration the application uses: asks the service manager for the state of the user's
// runtime service, registers it when it is not registered, and in a development build whose
// service the service manager does not know, hands over to the development registration.
class TavolenRuntimeServiceRegistration final : public TavolenRuntimeServiceRegistering
{
public:
    // The registration's own failures; compared by case.
    class Error : public core::Error
    {
    public:
        enum class Case { RequiresApproval, NotFound, UnknownStatus };

        explicit Error(Case errorCase);

        [[nodiscard]] Case errorCase() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b) noexcept
        {
            return a.m_case == b.m_case;
        }

    private:
        Case m_case;
    };

    struct Collaborators
    {
        std::shared_ptr<ServiceAgentManaging> serviceAgent;
        std::shared_ptr<const BuildOriginChecking> buildOrigin;
        // Run when the service manager does not know the service and the build is a
        // development build.
        std::shared_ptr<TavolenRuntimeServiceRegistering> developmentRegistration;
    };

    explicit TavolenRuntimeServiceRegistration(Collaborators collaborators);

    // Fails with Error, with the service manager's error when registering fails, or with the
    // development registration's error.
    [[nodiscard]] QCoro::Task<void> registerIfNeeded() override;

private:
    Collaborators m_collaborators;
};

} // namespace tavolen::servicelink
