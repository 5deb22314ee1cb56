/*
 * Implements the development runtime on top of the runtime service. status checks the local
 * availability first and then lets the bootstrapper register and ping the service, turning any
 * failure into a not-running status. The project operations each send one request through exchange
 * and unpack the reply of the expected case. host turns every failure into an absent address, and
 * the other operations let errors propagate to the caller.
 */
#include "servicelink/TavolenRuntimeServiceDevelopmentRuntime.h"

#include "core/TavolenRuntimeRelease.h"

#include <exception>

namespace tavolen::servicelink {

namespace {

using Request = protocol::TavolenRuntimeServiceRequest;
using Response = protocol::TavolenRuntimeServiceResponse;
using Error = TavolenRuntimeServiceDevelopmentRuntime::Error;

// Sends one request and returns the reply's payload of the expected case; a `failure` reply
// raises serviceFailure and any other reply unexpectedResponse. The transport is held by the
// call, so the runtime value may go away while it runs.
template<typename Expected>
QCoro::Task<Expected> exchange(std::shared_ptr<TavolenRuntimeServiceTransport> transport,
                               Request request)
{
    Response response = co_await transport->send(std::move(request));
    // The payload is moved out of the reply's variant and not copied.
    if (auto *expected = std::get_if<Expected>(&response.value)) {
        Expected payload = std::move(*expected);
        co_return payload;
    }
    if (const auto *failure = std::get_if<Response::Failure>(&response.value)) {
        // The service's own message becomes the error's description.
        throw Error::serviceFailure(failure->message);
    }
    throw Error::unexpectedResponse();
}

} // namespace

Error::Error(Case kind, QString description)
    : core::Error(std::move(description))
    , m_case(kind)
{}

Error Error::serviceFailure(QString message)
{
    return Error(Case::ServiceFailure, std::move(message));
}

Error Error::unexpectedResponse()
{
    return Error(Case::UnexpectedResponse,
                 QStringLiteral("Tavolen Runtime Service returned an unexpected response."));
}

TavolenRuntimeServiceDevelopmentRuntime::TavolenRuntimeServiceDevelopmentRuntime(
    core::DevelopmentRuntimeID id,
    std::shared_ptr<const runtime::TavolenRuntimeAvailabilityChecking> availabilityChecker,
    std::shared_ptr<TavolenRuntimeServiceBootstrapping> bootstrapper,
    std::shared_ptr<TavolenRuntimeServiceTransport> transport)
    : m_id(std::move(id))
    , m_availabilityChecker(std::move(availabilityChecker))
    , m_bootstrapper(std::move(bootstrapper))
    , m_transport(std::move(transport))
{}

core::DevelopmentRuntimeID TavolenRuntimeServiceDevelopmentRuntime::id() const
{
    return m_id;
}

QCoro::Task<core::DevelopmentRuntimeStatus>
TavolenRuntimeServiceDevelopmentRuntime::status(runtime::StatusInquiry inquiry)
{
    // When the local check is not ready, its status is returned unchanged and the service is never
    // contacted.
    const core::DevelopmentRuntimeStatus availability = m_availabilityChecker->status();
    if (availability.kind() != core::DevelopmentRuntimeStatus::Case::Ready) {
        co_return availability;
    }
    // A local copy keeps the bootstrapper alive while the coroutine is suspended.
    const std::shared_ptr<TavolenRuntimeServiceBootstrapping> bootstrapper = m_bootstrapper;
    std::optional<QString> failure;
    try {
        // A default-constructed stop_token can never be asked to stop, so the handshake is never
        // cancelled from here.
        co_await bootstrapper->ensureAvailable(inquiry, std::stop_token());
    } catch (const core::Error &error) {
        // core::Error gives its own description, while other exceptions fall back to what() read
        // as UTF-8.
        failure = error.description();
    } catch (const std::exception &error) {
        // The status query never fails, whatever the handshake throws.
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        co_return core::DevelopmentRuntimeStatus::notRunning(*failure);
    }
    // The version reported is that of the current release catalog; the handshake itself checked
    // only the protocol version.
    co_return core::DevelopmentRuntimeStatus::ready(
        core::TavolenRuntimeReleaseCatalog::current().version);
}

QCoro::Task<void> TavolenRuntimeServiceDevelopmentRuntime::pull(core::Project)
{
    co_return;
}

QCoro::Task<void> TavolenRuntimeServiceDevelopmentRuntime::start(core::Project project,
                                                                 std::stop_token)
{
    const Request request{Request::Start{std::move(project)}};
    // Any reply except Completed throws, and a Failure reply carries the service's message.
    co_await exchange<Response::Completed>(m_transport, request);
}

QCoro::Task<void> TavolenRuntimeServiceDevelopmentRuntime::stop(core::Project project)
{
    const Request request{Request::Stop{std::move(project)}};
    co_await exchange<Response::Completed>(m_transport, request);
}

QCoro::Task<core::ProjectState>
TavolenRuntimeServiceDevelopmentRuntime::state(core::Project project)
{
    const Request request{Request::State{std::move(project)}};
    // The reply must be a State; its state field is returned on its own.
    const Response::State reply = co_await exchange<Response::State>(m_transport, request);
    co_return reply.state;
}

QCoro::Task<std::optional<QString>>
TavolenRuntimeServiceDevelopmentRuntime::host(core::Project project)
{
    const Request request{Request::Host{std::move(project)}};
    std::optional<QString> address;
    try {
        const Response::Host reply = co_await exchange<Response::Host>(m_transport, request);
        // A Host reply may itself carry no address, which also yields nullopt.
        address = reply.address;
    } catch (const std::exception &) {
        // An unreachable service, a failure or any other reply: no address.
    }
    co_return address;
}

QCoro::Task<QString> TavolenRuntimeServiceDevelopmentRuntime::logs(core::Project project,
                                                                   core::ProjectLogService service,
                                                                   qint64 tail)
{
    // tail is forwarded unchanged, and its meaning is left to the service.
    const Request request{Request::Logs{std::move(project), service, tail}};
    const Response::Logs reply = co_await exchange<Response::Logs>(m_transport, request);
    co_return reply.text;
}

QCoro::Task<core::ProjectRuntimeResourceUsage>
TavolenRuntimeServiceDevelopmentRuntime::resourceUsage(core::Project project)
{
    const Request request{Request::ResourceUsage{std::move(project)}};
    // Only a ResourceUsage reply is accepted; its usage field is returned on its own.
    const Response::ResourceUsage reply
        = co_await exchange<Response::ResourceUsage>(m_transport, request);
    co_return reply.usage;
}

QCoro::Task<void> TavolenRuntimeServiceDevelopmentRuntime::removeResources(core::Project project)
{
    // The Remove request expects Completed like start and stop, so any other reply throws.
    const Request request{Request::Remove{std::move(project)}};
    co_await exchange<Response::Completed>(m_transport, request);
}

} // namespace tavolen::servicelink
