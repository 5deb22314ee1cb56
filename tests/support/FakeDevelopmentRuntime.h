#pragma once

#include "runtime/DevelopmentRuntime.h"
#include "runtime/RunningProjects.h"

#include <QHash>
#include <QPromise>
#include <QSet>
#include <QStringList>

#include <exception>
#include <memory>
#include <stop_token>

namespace tavolen::testing {

// A development runtime in memory for the layers above the runtime: records every call as
// "<operation> <project name>" (pull, start, stop, state, host, logs, resourceUsage, remove;
// logs adds " <service> <tail>"; a project without a name is recorded by its id; status is
// recorded as "status", and who asked in statusInquiries), can hold an operation's calls until
// released and can make an operation fail. Its running projects are those started and not
// stopped since (runningProjects() is not recorded).
class FakeDevelopmentRuntime final
    : public runtime::DevelopmentRuntime
    , public runtime::RunningProjects
{
public:
    [[nodiscard]] core::DevelopmentRuntimeID id() const override;
    QCoro::Task<core::DevelopmentRuntimeStatus> status(runtime::StatusInquiry inquiry) override;
    QCoro::Task<void> pull(core::Project project) override;
    QCoro::Task<void> start(core::Project project, std::stop_token cancellation) override;
    QCoro::Task<void> stop(core::Project project) override;
    QCoro::Task<core::ProjectState> state(core::Project project) override;
    QCoro::Task<std::optional<QString>> host(core::Project project) override;
    QCoro::Task<QString>
    logs(core::Project project, core::ProjectLogService service, qint64 tail) override;
    QCoro::Task<core::ProjectRuntimeResourceUsage> resourceUsage(core::Project project) override;
    QCoro::Task<void> removeResources(core::Project project) override;
    QCoro::Task<QList<QUuid>> runningProjects() override;

    // Calls of `operation` made from now on wait (after being recorded) until release().
    void hold(const QString &operation);
    void release(const QString &operation);
    // Every call of `operation` fails with `failure` once it has been recorded and released.
    void failOn(const QString &operation, const std::exception_ptr &failure);
    // Calls of `operation` made from now on wait, as requests over a transport do, until
    // closeTransport() ends them at once with runtime::CancellationError, inside the call.
    void holdUntilClosed(const QString &operation);
    void closeTransport();

    QStringList calls;
    QList<runtime::StatusInquiry> statusInquiries;
    // When set, every call is appended here too.
    QStringList *journal = nullptr;
    core::DevelopmentRuntimeID runtimeID{QStringLiteral("fake-runtime")};
    core::DevelopmentRuntimeStatus statusResult
        = core::DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0"));
    core::ProjectState stateResult;
    std::optional<QString> hostResult;
    QString logsResult;
    core::ProjectRuntimeResourceUsage resourceUsageResult;
    QList<QUuid> running;

private:
    void record(const QString &call);
    QCoro::Task<void> enter(QString operation, core::Project project, QString detail = {});

    QHash<QString, std::shared_ptr<QPromise<void>>> m_holds;
    QHash<QString, std::exception_ptr> m_failures;
    QSet<QString> m_heldUntilClosed;
    std::stop_source m_transport;
};

} // namespace tavolen::testing
