#pragma once

#include "core/Project.h"
#include "protocol/TavolenRuntimeServiceRequest.h"
#include "protocol/TavolenRuntimeServiceResponse.h"
#include "runtime/DevelopmentRuntime.h"
#include "runtime/LANPortRange.h"
#include "runtime/RunningProjects.h"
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
// refused. It keeps nothing of a request once it is answered: when the host takes back what the
// user's containers rest on, what it stops comes from the runtime's own record of what runs. An
// owner object: every request of every connection goes through the one handler on the service's
// thread, and it outlives its tasks.
class TavolenRuntimeServiceRequestHandler
{
public:
    // `running` names what runs of `runtime`. A start whose project has LAN access is taken only
    // with a port of `lanPorts`. `log` gets the lines of giveWay().
    TavolenRuntimeServiceRequestHandler(std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                                        std::shared_ptr<runtime::RunningProjects> running,
                                        runtime::LANPortRange lanPorts = runtime::LANPortRange(),
                                        RuntimeServiceLog log = {});
    TavolenRuntimeServiceRequestHandler(const TavolenRuntimeServiceRequestHandler &) = delete;
    TavolenRuntimeServiceRequestHandler &operator=(const TavolenRuntimeServiceRequestHandler &)
        = delete;

    QCoro::Task<protocol::TavolenRuntimeServiceResponse>
    handle(protocol::TavolenRuntimeServiceRequest request);

    // The host took back what the user's running containers rest on (runtime::GivingWay): logs
    // `reason`, then stops every project that runs by the runtime's record, and every one with
    // an operation under way, as the user's stop would and in turn with the user's own requests
    // for it (the operation under way ends first), all at once. A project's stop is tried again
    // while it fails and something of it runs, up to three times; the outcome of each is logged.
    // Never fails.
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
    QCoro::Task<void> stopGivingWay(QUuid project);
    // Whether the runtime's record names the project as running; yes when it cannot tell.
    QCoro::Task<bool> runs(QUuid project);

    std::shared_ptr<runtime::DevelopmentRuntime> m_runtime;
    std::shared_ptr<runtime::RunningProjects> m_running;
    runtime::LANPortRange m_lanPorts;
    RuntimeServiceLog m_log;
    QHash<QUuid, ActiveProjectOperation> m_activeProjectOperations;
    quint64 m_operationSerial = 0;
};

} // namespace tavolen::service
