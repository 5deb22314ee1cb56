#pragma once

#include "core/Project.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stop_token>

namespace tavolen::runtime {

// Who asks for a runtime's status: the system on its own (a refresh, a restore), or an action of
// the user (a start, a retry). Only the user's own action may ask the user again for what they
// declined before, such as an administrator's authentication.
enum class StatusInquiry { Automatic, UserAction };

// The one way every part of the system runs projects: whether a runtime can be used, a project's
// images, starting and stopping its containers, its state, address, logs and resource usage, and
// removing what the runtime keeps for it. Each operation takes the whole project.
class DevelopmentRuntime
{
public:
    virtual ~DevelopmentRuntime() = default;

    [[nodiscard]] virtual core::DevelopmentRuntimeID id() const = 0;
    // Never fails. Only an inquiry for an action of the user may ask the user again for what they
    // declined; asked on the system's own account, it stays declined.
    virtual QCoro::Task<core::DevelopmentRuntimeStatus> status(StatusInquiry inquiry
                                                               = StatusInquiry::Automatic)
        = 0;
    // Makes sure every image the project's start needs is in the local store.
    virtual QCoro::Task<void> pull(core::Project project) = 0;
    // Brings up all of the project's containers; `cancellation` ends its waits early.
    virtual QCoro::Task<void> start(core::Project project, std::stop_token cancellation) = 0;
    virtual QCoro::Task<void> stop(core::Project project) = 0;
    virtual QCoro::Task<core::ProjectState> state(core::Project project) = 0;
    // The IPv4 address the project's local domain maps to; never fails.
    virtual QCoro::Task<std::optional<QString>> host(core::Project project) = 0;
    // The last `tail` lines of one container's log.
    virtual QCoro::Task<QString>
    logs(core::Project project, core::ProjectLogService service, qint64 tail) = 0;
    virtual QCoro::Task<core::ProjectRuntimeResourceUsage> resourceUsage(core::Project project) = 0;
    virtual QCoro::Task<void> removeResources(core::Project project) = 0;

protected:
    DevelopmentRuntime() = default;
    DevelopmentRuntime(const DevelopmentRuntime &) = default;
    DevelopmentRuntime &operator=(const DevelopmentRuntime &) = default;
};

} // namespace tavolen::runtime
