#pragma once

#include "core/Error.h"
#include "servicelink/BuildOriginChecking.h"
#include "servicelink/ServiceAgentManaging.h"
#include "servicelink/TavolenRuntimeServiceRegistering.h"

#include <memory>

namespace tavolen::servicelink {

// The registration the application uses: asks the service manager for the state of the user's
// runtime service, registers it when it is not registered, and in a development build whose
// service the service manager does not know, hands over to the development registration. The
// service manager's service cannot see the user's session, so its runtime directory follows the
// user's account, not XDG_DATA_HOME: when the application's differs, that road is refused with a
// message that says so.
class TavolenRuntimeServiceRegistration final : public TavolenRuntimeServiceRegistering
{
public:
    // The registration's own failures; compared by case.
    class Error : public core::Error
    {
    public:
        enum class Case { RequiresApproval, NotFound, UnknownStatus, RuntimeDirectoryMismatch };

        explicit Error(Case errorCase);
        // The application's runtime directory is not the one the system service uses.
        [[nodiscard]] static Error runtimeDirectoryMismatch(const QString &application,
                                                            const QString &service);

        [[nodiscard]] Case errorCase() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b) noexcept
        {
            return a.m_case == b.m_case;
        }

    private:
        Error(Case errorCase, const QString &description);

        Case m_case;
    };

    struct Collaborators
    {
        std::shared_ptr<ServiceAgentManaging> serviceAgent;
        std::shared_ptr<const BuildOriginChecking> buildOrigin;
        // Run when the service manager does not know the service and the build is a
        // development build.
        std::shared_ptr<TavolenRuntimeServiceRegistering> developmentRegistration;
        // The application's runtime directory and the one the service manager's service uses
        // for this user; the service manager's road needs both to be the same folder. Empty:
        // core::TavolenRuntimePaths::applicationDefault() and
        // protocol::servedUserRuntimePaths() for this process's user.
        QString runtimeDirectory{};
        QString serviceRuntimeDirectory{};
    };

    explicit TavolenRuntimeServiceRegistration(Collaborators collaborators);

    // Fails with Error (RuntimeDirectoryMismatch before the service manager's service is
    // registered or used), with the service manager's error when registering fails, or with the
    // development registration's error.
    [[nodiscard]] QCoro::Task<void> registerIfNeeded() override;

private:
    Collaborators m_collaborators;
};

} // namespace tavolen::servicelink
