#pragma once

#include "core/Project.h"
#include "protocol/TavolenRuntimeServiceRequest.h"
#include "protocol/TavolenRuntimeServiceResponse.h"
#include "runtime/DevelopmentRuntime.h"
#include "runtime/LANPortRange.h"

#include <QFuture>
#include <QHash>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tavolen::service {

// Turns one decoded request into calls on the service's runtime and answers it with one
// response; never fails. Start, stop and removal are exclusive per project: while one runs, a
// request of the same kind joins it and gets the same response, and one of another kind is
// refused. An owner object: every request of every connection goes through the one handler on
// the service's thread.
class TavolenRuntimeServiceRequestHandler
{
public:
    // A start whose project has LAN access is taken only with a port of `lanPorts`.
    explicit TavolenRuntimeServiceRequestHandler(
        std::shared_ptr<runtime::DevelopmentRuntime> runtime,
        runtime::LANPortRange lanPorts = runtime::LANPortRange());
    TavolenRuntimeServiceRequestHandler(const TavolenRuntimeServiceRequestHandler &) = delete;
    TavolenRuntimeServiceRequestHandler &operator=(const TavolenRuntimeServiceRequestHandler &)
        = delete;

    QCoro::Task<protocol::TavolenRuntimeServiceResponse>
    handle(protocol::TavolenRuntimeServiceRequest request);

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
    struct ActiveProjectOperation
    {
        ProjectOperationKind kind;
        QFuture<protocol::TavolenRuntimeServiceResponse> task;
    };

    using Operation = std::function<QCoro::Task<void>()>;

    QCoro::Task<protocol::TavolenRuntimeServiceResponse> performExclusiveOperation(
        core::Project project, ProjectOperationKind kind, Operation operation);

    std::shared_ptr<runtime::DevelopmentRuntime> m_runtime;
    runtime::LANPortRange m_lanPorts;
    QHash<QUuid, ActiveProjectOperation> m_activeProjectOperations;
};

} // namespace tavolen::service
