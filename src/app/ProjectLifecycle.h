#pragma once

#include "app/DevelopmentRuntimeRouting.h"
#include "app/ProjectCertificateTrustManaging.h"
#include "app/ProjectDirectoryAccessing.h"
#include "app/ProjectDomainMappingManaging.h"
#include "core/Error.h"
#include "core/Project.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tavolen::app {

class ProjectList;

// The built-in runtime reported no address for a project it has just started, so its local
// domain cannot be mapped.
class ProjectAddressUnavailableError : public core::Error
{
public:
    ProjectAddressUnavailableError();
};

// Starting, stopping and refreshing the listed projects through their runtimes, with what the
// user is told of it: the runtime's status, the last failure and the certificate's first trust.
// Lives on the main thread; an equal value is stored without notifying.
class ProjectLifecycle final : public QObject
{
    Q_OBJECT

public:
    struct Collaborators
    {
        std::shared_ptr<const DevelopmentRuntimeRouting> runtimeRouter;
        std::shared_ptr<ProjectCertificateTrustManaging> certificateTrustManager;
        std::shared_ptr<ProjectDomainMappingManaging> domainMappingManager;
        std::shared_ptr<ProjectDirectoryAccessing> directoryAccess;
        std::function<QDateTime()> now;
    };

    ProjectLifecycle(ProjectList &projects, Collaborators collaborators);

    [[nodiscard]] const std::optional<QString> &lifecycleErrorMessage() const
    {
        return m_lifecycleErrorMessage;
    }
    [[nodiscard]] const std::optional<QString> &certificateTrustMessage() const
    {
        return m_certificateTrustMessage;
    }
    [[nodiscard]] const std::optional<core::DevelopmentRuntimeStatus> &runtimeStatus() const
    {
        return m_runtimeStatus;
    }
    [[nodiscard]] bool isRefreshing() const { return m_isRefreshing; }

    void setLifecycleErrorMessage(std::optional<QString> message);
    void setCertificateTrustMessage(std::optional<QString> message);

    // Failures end in the project's state and in the lifecycle error message; never thrown.
    QCoro::Task<void> start(QUuid id, runtime::StatusInquiry inquiry);
    QCoro::Task<void> stop(QUuid id);
    // Starts a project whose record already says it is starting, as a settings change does.
    QCoro::Task<void> startRecorded(core::Project project);
    // Starts, one after another, each project that should run and does not.
    QCoro::Task<void> restoreDesiredRunningProjects();

    // Asks the runtime for its status and, when it is ready, for the state and usage of every
    // project no operation is handling. Never throws; a call while one runs returns at once.
    QCoro::Task<void> refresh(runtime::StatusInquiry inquiry);
    // With a status, it stands for every project's runtime; without, each runtime is asked.
    QCoro::Task<void>
    refreshProjectStates(std::optional<core::DevelopmentRuntimeStatus> runtimeStatus);

    [[nodiscard]] std::shared_ptr<runtime::DevelopmentRuntime>
    runtimeFor(const core::Project &project) const;
    [[nodiscard]] std::shared_ptr<runtime::DevelopmentRuntime> builtInRuntime() const;

    // The application is ending and no event loop will run again. An operation under way goes on
    // to no further wait once the one it is in ends (the runtimes' transports end their requests
    // with an error as they close): it saves nothing and records no failure the ending caused, a
    // certificate trust under way is asked to stop, and a refresh or restore skips what is left.
    void close();
    [[nodiscard]] bool isClosing() const { return m_closing.stop_requested(); }

signals:
    void lifecycleErrorMessageChanged();
    void certificateTrustMessageChanged();
    void runtimeStatusChanged();
    void isRefreshingChanged();

private:
    // The start or the stop, run on the project's record as it was when it began.
    using Operation
        = QCoro::Task<void> (ProjectLifecycle::*)(core::Project,
                                                  std::shared_ptr<runtime::DevelopmentRuntime>);

    QCoro::Task<void> startOperation(core::Project project,
                                     std::shared_ptr<runtime::DevelopmentRuntime> runtime);
    // Trusts the runtime's certificate authority and answers the time it succeeded; a failure
    // becomes the lifecycle error message. The first trust tells the user.
    QCoro::Task<std::optional<QDateTime>> trustCertificate(bool firstTrust);
    // Asks the runtime for the project's address and maps its local domain to it; throws
    // ProjectAddressUnavailableError without an address, or the mapping's error, and then
    // counts the project among those the refresh does not map again.
    QCoro::Task<QString> mapDomain(core::Project project,
                                   std::shared_ptr<runtime::DevelopmentRuntime> runtime);
    QCoro::Task<void> stopOperation(core::Project project,
                                    std::shared_ptr<runtime::DevelopmentRuntime> runtime);
    // Records the project as starting or stopping towards `desired`, holds it busy and runs the
    // operation.
    QCoro::Task<void> begin(core::Project project,
                            core::ProjectDesiredState desired,
                            std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                            Operation operation);
    // Runs the operation and saves the list; a failure becomes the project's state and message.
    QCoro::Task<void> perform(core::Project project,
                              std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                              Operation operation);
    QCoro::Task<void> refreshProject(core::Project snapshot,
                                     std::optional<core::DevelopmentRuntimeStatus> status,
                                     bool *changed);
    void setRuntimeStatus(std::optional<core::DevelopmentRuntimeStatus> status);
    void setIsRefreshing(bool refreshing);

    ProjectList &m_projects;
    std::shared_ptr<const DevelopmentRuntimeRouting> m_runtimeRouter;
    std::shared_ptr<ProjectCertificateTrustManaging> m_certificateTrustManager;
    std::shared_ptr<ProjectDomainMappingManaging> m_domainMappingManager;
    std::shared_ptr<ProjectDirectoryAccessing> m_directoryAccess;
    std::function<QDateTime()> m_now;
    std::stop_source m_closing;

    std::optional<QString> m_lifecycleErrorMessage;
    std::optional<QString> m_certificateTrustMessage;
    std::optional<core::DevelopmentRuntimeStatus> m_runtimeStatus;
    bool m_isRefreshing = false;
    // Projects whose hosts line could not be written since the user last started or stopped
    // them: the refresh does not try again.
    QSet<QUuid> m_unmappedProjectIDs;
};

// "Another operation is already running for this project.": the runtime service's refusal of a
// second operation on one project.
[[nodiscard]] QString anotherOperationRunningMessage();

} // namespace tavolen::app
