#include "servicelink/TavolenRuntimeServiceBootstrapper.h"

#include "protocol/TavolenRuntimeServiceCoding.h"
#include "runtime/Cancellation.h"

#include <algorithm>
#include <exception>

namespace tavolen::servicelink {

namespace {

using Request = protocol::TavolenRuntimeServiceRequest;
using Response = protocol::TavolenRuntimeServiceResponse;

bool isCompatible(const Response &response)
{
    const auto *ready = std::get_if<Response::Ready>(&response.value);
    return ready && ready->serviceVersion == protocol::runtimeServiceProtocolVersion;
}

} // namespace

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
{}

QCoro::Task<void> TavolenRuntimeServiceBootstrapper::ensureAvailable(std::stop_token cancellation)
{
    // Held by the call, so the bootstrapper may go away while it runs.
    const std::shared_ptr<TavolenRuntimeServiceRegistering> registration = m_registration;
    const std::shared_ptr<TavolenRuntimeServiceTransport> transport = m_transport;
    const int attempts = m_attempts;
    const std::chrono::milliseconds pause = m_pause;

    co_await registration->registerIfNeeded();
    const Request ping{Request::Ping{protocol::runtimeServiceProtocolVersion}};
    std::exception_ptr lastFailure;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            const Response response = co_await transport->send(ping);
            if (isCompatible(response)) {
                co_return;
            }
            lastFailure = std::make_exception_ptr(Error(Error::Case::IncompatibleResponse));
        } catch (const std::exception &) {
            lastFailure = std::current_exception();
        }
        // A pause follows every failed attempt, the last one too.
        co_await runtime::sleepUntil(std::chrono::steady_clock::now() + pause, cancellation);
    }
    std::rethrow_exception(lastFailure);
}

} // namespace tavolen::servicelink
