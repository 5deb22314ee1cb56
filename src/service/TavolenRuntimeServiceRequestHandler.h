#pragma once

#include "core/Project.h"
#include "protocol/TavolenRuntimeServiceRequest.h"
#include "protocol/TavolenRuntimeServiceResponse.h"
#include "runtime/DevelopmentRuntime.h"
#include "runtime/LANPortRange.h"
#include "service/RuntimeServiceLog.h"

#include <QFuture>
#include <QHash>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavolen::service {

// Turns one decoded request into calls on the service's runtime and answers it with one
// response; never fails. Start, stop and removal are exclusive per project: while one runs, a
// request of the same kind joins it and gets the same response, and one of another kind is
// refused. It keeps the last of each project its requests named, so that it can stop them when
// the host takes back what their containers rest on. An owner object: every request of every
// connection goes through the one handler on the service's thread, and it outlives its tasks.
class TavolenRuntimeServiceRequestHandler
{
public:
    // A start whose project has LAN access is taken only with a port of `lanPorts`. `log` gets
    // the lines of giveWay().
    explicit TavolenRuntimeServiceRequestHandler(
        std::shared_ptr<runtime::DevelopmentRuntime> runtime,
        runtime::LANPortRange lanPorts = runtime::LANPortRange(),
        RuntimeServiceLog log = {});
    TavolenRuntimeServiceRequestHandler(const TavolenRuntimeServiceRequestHandler &) = delete;
    TavolenRuntimeServiceRequestHandler &operator=(const TavolenRuntimeServiceRequestHandler &)
        = delete;

    QCoro::Task<protocol::TavolenRuntimeServiceResponse>
    handle(protocol::TavolenRuntimeServiceRequest request);

    // The host took back what the user's running containers rest on (runtime::GivingWay): logs
    // `reason`, then stops every project a request named that does not show as stopped, as the
    // user's stop would and in turn with the user's own requests for it (an operation under way
    // for it ends first), all at once; logs the outcome of each stop. Never fails.
    QCoro::Task<void> giveWay(QString reason);

private:
    using Request = protocol::TavolenRuntimeServiceRequest;
    using Response = protocol::TavolenRuntimeServiceResponse;

    // One per request case, taken by value: each coroutine owns its request.
    QCoro::Task<Response> handleCase(Request::Ping ping);
    QCoro::Task<Response> handleCase(Request::Start start);
    QCoro::Task<Response> handleCase(Request::Stop stop);
    QCoro::Task<Response> handleCase(Request::State state);
    QCoro::Task<Response> handleCase(Request::Host host);
    QCoro::Task<Response> handleCase(Request::Logs logs);
    QCoro::Task<Response> handleCase(Request::ResourceUsage usage);
    QCoro::Task<Response> handleCase(Request::Remove remove);

    enum class ProjectOperationKind { Start, Stop, Remove };

    // The operation that holds a project; `task` yields its response once and never fails.
    // Finished, it holds the project no more, even before its entry goes.
    struct ActiveProjectOperation
    {
        ProjectOperationKind kind;
        QFuture<protocol::TavolenRuntimeServiceResponse> task;
        quint64 serial = 0;
    };

    using Operation = std::function<QCoro::Task<void>()>;

    QCoro::Task<protocol::TavolenRuntimeServiceResponse> performExclusiveOperation(
        core::Project project, ProjectOperationKind kind, Operation operation);
    // The operation under way for the project, if any.
    [[nodiscard]] std::optional<QFuture<protocol::TavolenRuntimeServiceResponse>>
    operationOf(const QUuid &project) const;
    // giveWay() for one project.
    QCoro::Task<void> stopGivingWay(core::Project project);

    std::shared_ptr<runtime::DevelopmentRuntime> m_runtime;
    runtime::LANPortRange m_lanPorts;
    RuntimeServiceLog m_log;
    QHash<QUuid, ActiveProjectOperation> m_activeProjectOperations;
    quint64 m_operationSerial = 0;
    // The last of each project that a request named.
    QHash<QUuid, core::Project> m_projects;
};

} // namespace tavolen::service
