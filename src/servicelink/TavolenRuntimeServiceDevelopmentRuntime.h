#pragma once

#include "core/Error.h"
#include "runtime/DevelopmentRuntime.h"
#include "runtime/TavolenRuntimeAvailabilityChecking.h"
#include "servicelink/TavolenRuntimeServiceBootstrapping.h"
#include "servicelink/TavolenRuntimeServiceTransport.h"

#include <memory>

namespace tavolen::servicelink {

// The application's runtime: every operation is one request to the runtime service, and its one
// reply is mapped back to the operation's result. Its status query is the only place that checks
// this computer, the runtime resources and the service (registration and version handshake).
// Holds no mutable state: any number of calls may run at once.
class TavolenRuntimeServiceDevelopmentRuntime final : public runtime::DevelopmentRuntime
{
public:
    // A reply that does not answer the request. Equal when both are unexpectedResponse, or both
    // serviceFailure with equal messages.
    class Error : public core::Error
    {
    public:
        enum class Case { ServiceFailure, UnexpectedResponse };

        // The service answered `failure`; the description is its message, unchanged.
        [[nodiscard]] static Error serviceFailure(QString message);
        [[nodiscard]] static Error unexpectedResponse();

        [[nodiscard]] Case kind() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b)
        {
            return a.m_case == b.m_case && a.description() == b.description();
        }

    private:
        Error(Case kind, QString description);

        Case m_case;
    };

    TavolenRuntimeServiceDevelopmentRuntime(
        core::DevelopmentRuntimeID id,
        std::shared_ptr<const runtime::TavolenRuntimeAvailabilityChecking> availabilityChecker,
        std::shared_ptr<TavolenRuntimeServiceBootstrapping> bootstrapper,
        std::shared_ptr<TavolenRuntimeServiceTransport> transport);

    [[nodiscard]] core::DevelopmentRuntimeID id() const override;
    // Unsupported computer or resources not ready: that status, without contacting the service.
    // A failed handshake: notRunning with the failure's description. Otherwise ready. The
    // handshake is told who inquires: only a user action may ask again for a declined
    // authentication.
    QCoro::Task<core::DevelopmentRuntimeStatus> status(runtime::StatusInquiry inquiry) override;
    // Sends nothing: the service pulls the images as the first step of its start.
    QCoro::Task<void> pull(core::Project project) override;
    // The service's start is not cancelled from here: it runs to its end in the service.
    QCoro::Task<void> start(core::Project project, std::stop_token cancellation) override;
    QCoro::Task<void> stop(core::Project project) override;
    QCoro::Task<core::ProjectState> state(core::Project project) override;
    // None when the service cannot be reached or gives no address.
    QCoro::Task<std::optional<QString>> host(core::Project project) override;
    QCoro::Task<QString>
    logs(core::Project project, core::ProjectLogService service, qint64 tail) override;
    QCoro::Task<core::ProjectRuntimeResourceUsage> resourceUsage(core::Project project) override;
    QCoro::Task<void> removeResources(core::Project project) override;

private:
    core::DevelopmentRuntimeID m_id;
    std::shared_ptr<const runtime::TavolenRuntimeAvailabilityChecking> m_availabilityChecker;
    std::shared_ptr<TavolenRuntimeServiceBootstrapping> m_bootstrapper;
    std::shared_ptr<TavolenRuntimeServiceTransport> m_transport;
};

} // namespace tavolen::servicelink
