#include "servicelink/TavolenRuntimeServiceBootstrapper.h"

#include "protocol/TavolenRuntimeServiceCoding.h"
#include "runtime/AsyncKeyedLock.h"
#include "runtime/Cancellation.h"
#include "servicelink/ServiceAgentManaging.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace tavolen::servicelink {

namespace {

using Request = protocol::TavolenRuntimeServiceRequest;
using Response = protocol::TavolenRuntimeServiceResponse;

bool isCompatible(const Response &response)
{
    const auto *ready = std::get_if<Response::Ready>(&response.value);
    return ready && ready->serviceVersion == protocol::runtimeServiceProtocolVersion;
}

// Pings the service until it answers ready at this protocol version, `attempts` times at most.
// Fails with the last attempt's failure (the transport's, or IncompatibleResponse), or at once
// with a cancellation of the transport's. When a pause is given it follows every failed attempt,
// the last one too.
QCoro::Task<void> pingUntilReady(std::shared_ptr<TavolenRuntimeServiceTransport> transport,
                                 int attempts,
                                 std::optional<std::chrono::milliseconds> pause,
                                 std::stop_token cancellation)
{
    const Request ping{Request::Ping{protocol::runtimeServiceProtocolVersion}};
    std::exception_ptr lastFailure;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            const Response response = co_await transport->send(ping);
            if (isCompatible(response)) {
                co_return;
            }
            using Error = TavolenRuntimeServiceBootstrapper::Error;
            lastFailure = std::make_exception_ptr(Error(Error::Case::IncompatibleResponse));
        } catch (const runtime::CancellationError &) {
            // A transport that was closed answers no later attempt either.
            throw;
        } catch (const std::exception &) {
            lastFailure = std::current_exception();
        }
        if (pause) {
            co_await runtime::sleepUntil(std::chrono::steady_clock::now() + *pause, cancellation);
        }
    }
    std::rethrow_exception(lastFailure);
}

} // namespace

struct TavolenRuntimeServiceBootstrapper::Shared
{
    runtime::AsyncKeyedLock registrationTurn;
    // The authentication the user declined, until an inquiry for a user action.
    std::exception_ptr declined;
};

TavolenRuntimeServiceBootstrapper::Error::Error(Case kind)
    : core::Error(QStringLiteral("Tavolen Runtime Service returned an incompatible response."))
    , m_case(kind)
{}

TavolenRuntimeServiceBootstrapper::TavolenRuntimeServiceBootstrapper(
    std::shared_ptr<TavolenRuntimeServiceRegistering> registration,
    std::shared_ptr<TavolenRuntimeServiceTransport> transport,
    int attempts,
    std::chrono::milliseconds pause)
    : m_registration(std::move(registration))
    , m_transport(std::move(transport))
    , m_attempts(std::max(1, attempts))
    , m_pause(pause)
    , m_shared(std::make_shared<Shared>())
{}

QCoro::Task<void> TavolenRuntimeServiceBootstrapper::ensureAvailable(runtime::StatusInquiry inquiry,
                                                                     std::stop_token cancellation)
{
    // Held by the call, so the bootstrapper may go away while it runs.
    const std::shared_ptr<TavolenRuntimeServiceRegistering> registration = m_registration;
    const std::shared_ptr<TavolenRuntimeServiceTransport> transport = m_transport;
    const std::shared_ptr<Shared> shared = m_shared;
    const int attempts = m_attempts;
    const std::chrono::milliseconds pause = m_pause;

    std::exception_ptr declined;
    {
        const runtime::AsyncKeyedLock::Guard turn
            = co_await shared->registrationTurn.acquire(QStringLiteral("registration"));
        // Read after the wait: the registration before may have been declined meanwhile.
        if (inquiry == runtime::StatusInquiry::UserAction) {
            shared->declined = nullptr;
        }
        declined = shared->declined;
        if (!declined) {
            try {
                co_await registration->registerIfNeeded();
            } catch (const ServiceAgentAuthenticationError &) {
                shared->declined = std::current_exception();
                throw;
            }
        }
    }
    if (declined) {
        // Registered by someone else meanwhile, the service answers without asking the user.
        try {
            co_await pingUntilReady(transport, 1, std::nullopt, cancellation);
        } catch (const std::exception &) {
            // Not answered: the declined authentication is the reason.
            std::rethrow_exception(declined);
        }
        shared->declined = nullptr;
        co_return;
    }
    co_await pingUntilReady(transport, attempts, pause, cancellation);
}

} // namespace tavolen::servicelink
