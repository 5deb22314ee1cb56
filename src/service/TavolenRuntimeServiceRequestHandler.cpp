#include "service/TavolenRuntimeServiceRequestHandler.h"

#include "core/Error.h"
#include "protocol/TavolenRuntimeServiceCoding.h"

#include <QElapsedTimer>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

namespace tavolen::service {

namespace {

using protocol::TavolenRuntimeServiceRequest;
using protocol::TavolenRuntimeServiceResponse;
using Request = TavolenRuntimeServiceRequest;
using Response = TavolenRuntimeServiceResponse;

// How often giving way tries a project's stop that fails while something of it runs.
constexpr int givingWayStopAttempts = 3;

Response failure(QString message)
{
    return Response{Response::Failure{std::move(message)}};
}

// The user-facing text of a failure: every error of the system carries its own.
Response failureOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::Error &described) {
        return failure(described.description());
    } catch (const std::exception &other) {
        return failure(QString::fromLocal8Bit(other.what()));
    } catch (...) {
        return failure(QStringLiteral("An unknown error occurred."));
    }
}

QCoro::Task<void> pullThenStart(std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                                core::Project project)
{
    co_await runtime->pull(project);
    // Nothing cancels a start once the service has taken it on.
    co_await runtime->start(project, std::stop_token());
}

QCoro::Task<void> stopProject(std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                              core::Project project)
{
    co_await runtime->stop(std::move(project));
}

QCoro::Task<void> removeProject(std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                                core::Project project)
{
    co_await runtime->removeResources(std::move(project));
}

// The body of an exclusive operation's own task: nobody awaits it, so it catches everything and
// always yields a response.
QCoro::Task<void> runIndependently(std::function<QCoro::Task<void>()> operation,
                                   std::shared_ptr<QPromise<Response>> promise)
{
    Response response{Response::Completed{}};
    try {
        co_await operation();
    } catch (...) {
        response = failureOf(std::current_exception());
    }
    promise->addResult(response);
    promise->finish();
}

} // namespace

TavolenRuntimeServiceRequestHandler::TavolenRuntimeServiceRequestHandler(
    std::shared_ptr<runtime::DevelopmentRuntime> runtime,
    std::shared_ptr<runtime::RunningProjects> running,
    runtime::LANPortRange lanPorts,
    RuntimeServiceLog log)
    : m_runtime(std::move(runtime))
    , m_running(std::move(running))
    , m_lanPorts(std::move(lanPorts))
    , m_log(std::move(log))
{}

QCoro::Task<Response>
TavolenRuntimeServiceRequestHandler::handle(TavolenRuntimeServiceRequest request)
{
    // One overload of handleCase per request case: a case without one does not compile.
    QCoro::Task<Response> answer = std::visit(
        [this](auto &&value) { return handleCase(std::forward<decltype(value)>(value)); },
        std::move(request.value));
    co_return co_await std::move(answer);
}

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::handleCase(Request::Ping ping)
{
    if (ping.clientVersion != protocol::runtimeServiceProtocolVersion) {
        co_return failure(QStringLiteral("Runtime service protocol version mismatch."));
    }
    co_return Response{Response::Ready{protocol::runtimeServiceProtocolVersion}};
}

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::handleCase(Request::Start start)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_runtime;
    const core::Project project = start.project;
    // LAN access listens as root on every address: a port the user could not listen on is
    // refused before anything is pulled, started or bound.
    if (project.lanAccessEnabled.value_or(false)) {
        std::exception_ptr refusal;
        try {
            m_lanPorts.check(runtime::LANPortRange::portOf(project));
        } catch (...) {
            refusal = std::current_exception();
        }
        if (refusal) {
            co_return failureOf(refusal);
        }
    }
    Operation operation = [runtime, project] { return pullThenStart(runtime, project); };
    co_return co_await performExclusiveOperation(
        project, ProjectOperationKind::Start, std::move(operation));
}

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::handleCase(Request::Stop stop)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_runtime;
    const core::Project project = stop.project;
    Operation operation = [runtime, project] { return stopProject(runtime, project); };
    co_return co_await performExclusiveOperation(
        project, ProjectOperationKind::Stop, std::move(operation));
}

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::handleCase(Request::Remove remove)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_runtime;
    const core::Project project = remove.project;
    Operation operation = [runtime, project] { return removeProject(runtime, project); };
    co_return co_await performExclusiveOperation(
        project, ProjectOperationKind::Remove, std::move(operation));
}

// State, host, logs and resource usage pass even while an exclusive operation runs.

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::handleCase(Request::State state)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_runtime;
    std::exception_ptr error;
    try {
        core::ProjectState projectState = co_await runtime->state(std::move(state.project));
        co_return Response{Response::State{std::move(projectState)}};
    } catch (...) {
        error = std::current_exception();
    }
    co_return failureOf(error);
}

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::handleCase(Request::Host host)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_runtime;
    std::exception_ptr error;
    try {
        std::optional<QString> address = co_await runtime->host(std::move(host.project));
        co_return Response{Response::Host{std::move(address)}};
    } catch (...) {
        error = std::current_exception();
    }
    co_return failureOf(error);
}

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::handleCase(Request::Logs logs)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_runtime;
    std::exception_ptr error;
    try {
        QString text = co_await runtime->logs(std::move(logs.project), logs.service, logs.tail);
        co_return Response{Response::Logs{std::move(text)}};
    } catch (...) {
        error = std::current_exception();
    }
    co_return failureOf(error);
}

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::handleCase(Request::ResourceUsage usage)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_runtime;
    std::exception_ptr error;
    try {
        core::ProjectRuntimeResourceUsage resourceUsage
            = co_await runtime->resourceUsage(std::move(usage.project));
        co_return Response{Response::ResourceUsage{resourceUsage}};
    } catch (...) {
        error = std::current_exception();
    }
    co_return failureOf(error);
}

QCoro::Task<Response> TavolenRuntimeServiceRequestHandler::performExclusiveOperation(
    core::Project project, ProjectOperationKind kind, Operation operation)
{
    const QUuid id = project.id;
    if (const auto active = m_activeProjectOperations.constFind(id);
        active != m_activeProjectOperations.cend() && !active->task.isFinished()) {
        if (active->kind != kind) {
            co_return failure(
                QStringLiteral("Another operation is already running for this project."));
        }
        // Join: the same response as the request that started it, entry left alone.
        QFuture<Response> running = active->task;
        co_return co_await running;
    }

    // Stored before anything waits, so no request can slip in between lookup and store.
    auto promise = std::make_shared<QPromise<Response>>();
    promise->start();
    QFuture<Response> task = promise->future();
    const quint64 serial = ++m_operationSerial;
    m_activeProjectOperations.insert(id, ActiveProjectOperation{kind, task, serial});
    runIndependently(std::move(operation), std::move(promise));

    Response response = co_await task;
    // Another operation may hold the project by now: its entry stays.
    if (const auto entry = m_activeProjectOperations.constFind(id);
        entry != m_activeProjectOperations.cend() && entry->serial == serial) {
        m_activeProjectOperations.erase(entry);
    }
    co_return response;
}

std::optional<QFuture<Response>>
TavolenRuntimeServiceRequestHandler::operationOf(const QUuid &project) const
{
    const auto active = m_activeProjectOperations.constFind(project);
    if (active == m_activeProjectOperations.cend() || active->task.isFinished()) {
        return std::nullopt;
    }
    return active->task;
}

QCoro::Task<void> TavolenRuntimeServiceRequestHandler::giveWay(QString reason)
{
    if (m_log) {
        m_log(QStringLiteral("giving way: %1 The running projects are stopped.").arg(reason));
    }
    const std::shared_ptr<runtime::RunningProjects> running = m_running;
    QList<QUuid> projects;
    try {
        projects = co_await running->runningProjects();
    } catch (const std::exception &error) {
        if (m_log) {
            m_log(QStringLiteral("giving way: what runs cannot be told: %1")
                      .arg(QString::fromLocal8Bit(error.what())));
        }
    }
    // Read after the wait: an operation under way may still bring its project's containers up.
    for (auto active = m_activeProjectOperations.cbegin();
         active != m_activeProjectOperations.cend();
         ++active) {
        if (!active->task.isFinished() && !projects.contains(active.key())) {
            projects.append(active.key());
        }
    }
    // Each project's stop waits only for that project's own operations.
    std::vector<QCoro::Task<void>> stops;
    for (const QUuid &project : std::as_const(projects)) {
        stops.push_back(stopGivingWay(project));
    }
    for (QCoro::Task<void> &stop : stops) {
        co_await std::move(stop);
    }
}

QCoro::Task<bool> TavolenRuntimeServiceRequestHandler::runs(QUuid project)
{
    const std::shared_ptr<runtime::RunningProjects> running = m_running;
    try {
        co_return (co_await running->runningProjects()).contains(project);
    } catch (const std::exception &) {
        // Stopped all the same.
    }
    co_return true;
}

QCoro::Task<void> TavolenRuntimeServiceRequestHandler::stopGivingWay(QUuid id)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_runtime;
    // The runtime stops what runs of a project by its identifier alone.
    core::Project project;
    project.id = id;
    const QString subject
        = QStringLiteral("stop for project %1, giving way").arg(id.toString(QUuid::WithoutBraces));
    for (int attempt = 1;;) {
        if (std::optional<QFuture<Response>> underWay = operationOf(id)) {
            co_await *underWay;
            continue;
        }
        if (!co_await runs(id)) {
            co_return;
        }
        // Asked again: a request of the user's may have taken the project meanwhile.
        if (operationOf(id)) {
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        Operation operation = [runtime, project] { return stopProject(runtime, project); };
        const Response response = co_await performExclusiveOperation(
            project, ProjectOperationKind::Stop, std::move(operation));
        if (m_log) {
            m_log(QStringLiteral("%1: %2 in %3 ms")
                      .arg(subject, protocol::caseName(response))
                      .arg(clock.elapsed()));
        }
        // A completed stop ended all that ran; a start of the user's after it stays.
        if (std::holds_alternative<Response::Completed>(response.value)
            || attempt == givingWayStopAttempts) {
            co_return;
        }
        ++attempt;
    }
}

} // namespace tavolen::service
