/*
 * Starts, stops and refreshes projects through their runtimes and keeps the list's records in step
 * with what the runtimes report. A user start or stop goes through begin, which marks the project
 * starting or stopping, busy and saved. It then calls perform, which runs startOperation or
 * stopOperation under directory access, saves, and turns a failure into a failed state and error
 * message. After each await, writes look the project up again by id. close() requests a stop from
 * m_closing. m_unmappedProjectIDs keeps refreshes from retrying a failed domain mapping.
 */
#include "app/ProjectLifecycle.h"

#include "app/ChangeTracking.h"
#include "app/ErrorDescription.h"
#include "app/ProjectList.h"
#include "runtime/Cancellation.h"

#include <utility>

namespace tavolen::app {

namespace {

using core::DevelopmentRuntimeID;
using core::DevelopmentRuntimeStatus;
using core::Project;
using core::ProjectDesiredState;
using core::ProjectState;

// A runtime counts as built-in by its id alone.
bool isBuiltInRuntime(const runtime::DevelopmentRuntime &runtime)
{
    return runtime.id() == DevelopmentRuntimeID::tavolenRuntime();
}

} // namespace

// perform compares a failure's description with this exact text to tell an overlapping operation
// apart from a real failure.
QString anotherOperationRunningMessage()
{
    return QStringLiteral("Another operation is already running for this project.");
}

ProjectAddressUnavailableError::ProjectAddressUnavailableError()
    : core::Error(QStringLiteral(
        "Tavolen Runtime started the project but reported no address for it, so its local "
        "domain could not be mapped."))
{}

// The list is held by reference and must outlive this object.
ProjectLifecycle::ProjectLifecycle(ProjectList &projects, Collaborators collaborators)
    : m_projects(projects)
    , m_runtimeRouter(std::move(collaborators.runtimeRouter))
    , m_certificateTrustManager(std::move(collaborators.certificateTrustManager))
    , m_domainMappingManager(std::move(collaborators.domainMappingManager))
    , m_directoryAccess(std::move(collaborators.directoryAccess))
    , m_now(std::move(collaborators.now))
{}

// ---- Start and stop

QCoro::Task<void> ProjectLifecycle::start(QUuid id, runtime::StatusInquiry inquiry)
{
    // An unknown or busy project ends the start quietly.
    std::optional<qsizetype> index = m_projects.actionableIndex(id);
    if (!index) {
        co_return;
    }
    setLifecycleErrorMessage(std::nullopt);
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime
        = runtimeFor(m_projects.projects().at(*index));
    // The status is published even when the start does not go on.
    const DevelopmentRuntimeStatus status = co_await runtime->status(inquiry);
    setRuntimeStatus(status);
    if (isClosing()) {
        co_return;
    }

    // Looked up again, because the project may have gone or become busy during the status wait.
    index = m_projects.actionableIndex(id);
    if (!index) {
        co_return;
    }
    switch (status.kind()) {
    case DevelopmentRuntimeStatus::Case::Ready:
        break;
    case DevelopmentRuntimeStatus::Case::NotRunning:
        // A runtime that is not running shows its own message, or an empty one when it gave none.
        setLifecycleErrorMessage(status.message().value_or(QString()));
        co_return;
    case DevelopmentRuntimeStatus::Case::NotInstalled:
        setLifecycleErrorMessage(qtTrId("runtime.tavolen.error.notInstalled"));
        co_return;
    }

    // Passes the record as it is after the wait, not the one read before it.
    co_await begin(m_projects.projects().at(*index),
                   ProjectDesiredState::Running,
                   runtime,
                   &ProjectLifecycle::startOperation);
}

QCoro::Task<void> ProjectLifecycle::startRecorded(Project project)
{
    // Unlike begin, nothing is marked busy or saved first; the caller has already recorded the
    // project as starting.
    co_await perform(project, runtimeFor(project), &ProjectLifecycle::startOperation);
}

QCoro::Task<void> ProjectLifecycle::stop(QUuid id)
{
    const std::optional<qsizetype> index = m_projects.actionableIndex(id);
    if (!index) {
        co_return;
    }
    setLifecycleErrorMessage(std::nullopt);
    const Project &project = m_projects.projects().at(*index);
    co_await begin(project,
                   ProjectDesiredState::Stopped,
                   runtimeFor(project),
                   &ProjectLifecycle::stopOperation);
}

QCoro::Task<void> ProjectLifecycle::begin(Project project,
                                          ProjectDesiredState desired,
                                          std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                                          Operation operation)
{
    // For example, a desired state of Running records the project as starting, and Stopped records
    // it as stopping.
    project.desiredState = desired;
    project.state = desired == ProjectDesiredState::Running ? ProjectState::starting()
                                                            : ProjectState::stopping();
    m_projects.replace(project);
    // A user start or stop clears the mapping failure, so a later refresh may try the mapping
    // again.
    m_unmappedProjectIDs.remove(project.id);
    // Busy until begin ends, so refreshes skip the project for the whole operation.
    const auto busy = m_projects.markBusy(project.id);
    // The desired state is saved before the runtime is asked, and a failure of this save does not
    // stop the operation.
    co_await m_projects.saveIgnoringFailure();
    co_await perform(project, runtime, operation);
}

QCoro::Task<void> ProjectLifecycle::restoreDesiredRunningProjects()
{
    // The ids are copied first, because the list can change while each start is awaited.
    QList<QUuid> ids;
    for (const Project &project : m_projects.projects()) {
        ids.append(project.id);
    }
    for (const QUuid &id : std::as_const(ids)) {
        if (isClosing()) {
            co_return;
        }
        // Judged by the record as it is now: an earlier start's wait may have let the user stop
        // or remove this project.
        const std::optional<qsizetype> index = m_projects.indexOf(id);
        if (!index) {
            continue;
        }
        const Project &project = m_projects.projects().at(*index);
        if (wantedState(project) == ProjectDesiredState::Running
            && project.state.kind() != ProjectState::Case::Running) {
            // Awaited one at a time, so the starts run one after another.
            co_await start(id, runtime::StatusInquiry::Automatic);
        }
    }
}

QCoro::Task<void>
ProjectLifecycle::startOperation(Project project,
                                 std::shared_ptr<runtime::DevelopmentRuntime> runtime)
{
    // A failing pull or start throws out of here; perform then records it.
    co_await runtime->pull(project);
    // A default std::stop_token can never be stopped, so closing does not cancel this call.
    co_await runtime->start(project, std::stop_token());
    const bool builtIn = isBuiltInRuntime(*runtime);
    std::optional<QString> host;
    // Only the built-in runtime gets a hosts line; other runtimes just report their host.
    if (builtIn) {
        std::exception_ptr mappingFailure;
        try {
            host = co_await mapDomain(project, runtime);
        } catch (...) {
            mappingFailure = std::current_exception();
        }
        if (mappingFailure) {
            // Without its hosts line the project must not run: what the start began is undone
            // and the start fails with the mapping's error.
            try {
                // Only failures derived from std::exception are swallowed here.
                co_await runtime->stop(project);
            } catch (const std::exception &) {
                // The mapping's failure is the one to report.
            }
            std::rethrow_exception(mappingFailure);
        }
    } else {
        host = co_await runtime->host(project);
    }

    Project updated = project;
    updated.state = ProjectState::running();
    updated.desiredState = ProjectDesiredState::Running;
    updated.lastStartedAt = m_now();
    updated.runtimeHost = host;

    std::optional<core::ProjectRuntimeResourceUsage> usage;
    try {
        usage = co_await runtime->resourceUsage(updated);
    } catch (const std::exception &) {
        // The project runs; the last usage stays until the next refresh.
    }
    // The usage query may have failed because the application is ending.
    runtime::throwIfCancelled(m_closing.get_token());

    // The built-in runtime asks for trust on every start; another runtime asks only while no trust
    // time is recorded. firstTrust is true when none is recorded.
    if (builtIn || !updated.certificateTrustedAt) {
        if (const std::optional<QDateTime> trusted
            = co_await trustCertificate(!updated.certificateTrustedAt)) {
            updated.certificateTrustedAt = trusted;
        }
    }

    // Written onto the record as it is now, found by id; a project removed meanwhile is left
    // alone.
    const std::optional<qsizetype> index = m_projects.indexOf(project.id);
    if (!index) {
        co_return;
    }
    // Only these five fields are copied onto the current record, so other edits made meanwhile are
    // kept.
    Project current = m_projects.projects().at(*index);
    current.state = updated.state;
    current.desiredState = updated.desiredState;
    current.lastStartedAt = updated.lastStartedAt;
    current.runtimeHost = updated.runtimeHost;
    current.certificateTrustedAt = updated.certificateTrustedAt;
    m_projects.replace(current);
    // Usage is recorded only when its query succeeded.
    if (usage) {
        m_projects.recordUsage(project.id, *usage);
    }
}

QCoro::Task<std::optional<QDateTime>> ProjectLifecycle::trustCertificate(bool firstTrust)
{
    const std::shared_ptr<ProjectCertificateTrustManaging> trust = m_certificateTrustManager;
    std::exception_ptr failure;
    try {
        co_await trust->trustTavolenRuntimeCertificate(m_closing.get_token());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // While closing, a failure sets no message.
        if (!isClosing()) {
            setLifecycleErrorMessage(errorDescription(failure));
        }
        co_return std::nullopt;
    }
    // The success message appears only for a project that had never been trusted.
    if (firstTrust) {
        setCertificateTrustMessage(qtTrId("project.certificate.success.message"));
    }
    co_return m_now();
}

QCoro::Task<QString>
ProjectLifecycle::mapDomain(Project project, std::shared_ptr<runtime::DevelopmentRuntime> runtime)
{
    std::optional<QString> host;
    std::exception_ptr failure;
    try {
        host = co_await runtime->host(project);
        // Without an address the local domain would lead nowhere.
        if (!host) {
            throw ProjectAddressUnavailableError();
        }
        // Checked before the mapping, so no hosts change is begun once closing has started.
        runtime::throwIfCancelled(m_closing.get_token());
        const std::shared_ptr<ProjectDomainMappingManaging> mapping = m_domainMappingManager;
        co_await mapping->addMapping(project.localDomain, *host, project.id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Every failure, including a missing address, marks the project, and refreshes then stop
        // trying the mapping.
        m_unmappedProjectIDs.insert(project.id);
        std::rethrow_exception(failure);
    }
    m_unmappedProjectIDs.remove(project.id);
    co_return QString(*host);
}

QCoro::Task<void>
ProjectLifecycle::stopOperation(Project project,
                                std::shared_ptr<runtime::DevelopmentRuntime> runtime)
{
    // A failed stop throws before the record changes; perform then records the failure.
    co_await runtime->stop(project);
    const std::optional<qsizetype> index = m_projects.indexOf(project.id);
    if (!index) {
        co_return;
    }
    Project current = m_projects.projects().at(*index);
    current.state = ProjectState::stopped();
    current.desiredState = ProjectDesiredState::Stopped;
    // A stopped project has no host.
    current.runtimeHost.reset();
    m_projects.replace(current);
    try {
        const core::ProjectRuntimeResourceUsage usage = co_await runtime->resourceUsage(current);
        m_projects.recordUsage(project.id, usage);
    } catch (const std::exception &) {
        // The project has stopped; the last usage stays until the next refresh.
    }
}

QCoro::Task<void> ProjectLifecycle::perform(Project project,
                                            std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                                            Operation operation)
{
    // The access lives until perform returns, spanning the operation and the save.
    const ScopedProjectDirectoryAccess access(m_directoryAccess, project.directoryURL);
    std::exception_ptr failure;
    try {
        co_await (this->*operation)(project, runtime);
        // A stop requested during the operation is turned into a failure here, which the closing
        // check below then leaves unrecorded.
        runtime::throwIfCancelled(m_closing.get_token());
        co_await m_projects.save(m_projects.projects());
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure the application's ending caused is none of the project's, and nothing more is
    // saved then: the record on disk still says what the user wanted.
    if (!failure || isClosing()) {
        co_return;
    }
    const std::optional<qsizetype> index = m_projects.indexOf(project.id);
    if (!index) {
        co_return;
    }
    const QString text = errorDescription(failure);
    Project current = m_projects.projects().at(*index);
    // For example, a start refused because another operation is running leaves the project
    // starting (or stopping) and clears the message, rather than marking it failed.
    if (text == anotherOperationRunningMessage()) {
        current.state = wantedState(project) == ProjectDesiredState::Running
                            ? ProjectState::starting()
                            : ProjectState::stopping();
        m_projects.replace(current);
        setLifecycleErrorMessage(std::nullopt);
    } else {
        current.state = ProjectState::failed(text);
        m_projects.replace(current);
        setLifecycleErrorMessage(text);
    }
    // A save that fails here is ignored, so perform never throws after an operation failure.
    co_await m_projects.saveIgnoringFailure();
}

// ---- Refresh

QCoro::Task<void> ProjectLifecycle::refresh(runtime::StatusInquiry inquiry)
{
    // A refresh that begins while another one runs returns at once.
    if (m_isRefreshing) {
        co_return;
    }
    setIsRefreshing(true);
    // The built-in runtime's status is passed to every project's refresh, including projects on
    // other runtimes.
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = builtInRuntime();
    const DevelopmentRuntimeStatus status = co_await runtime->status(inquiry);
    setRuntimeStatus(status);
    if (!isClosing()) {
        co_await refreshProjectStates(status);
    }
    setIsRefreshing(false);
}

QCoro::Task<void>
ProjectLifecycle::refreshProjectStates(std::optional<DevelopmentRuntimeStatus> runtimeStatus)
{
    // Iterates a copy of the list. Projects that are busy when their turn comes are skipped.
    const QList<Project> snapshot = m_projects.projects();
    bool changed = false;
    for (const Project &project : snapshot) {
        if (isClosing()) {
            co_return;
        }
        if (m_projects.busyProjectIDs().contains(project.id)) {
            continue;
        }
        co_await refreshProject(project, runtimeStatus, &changed);
    }
    // One save at the end, and only when some project changed.
    if (changed && !isClosing()) {
        co_await m_projects.saveIgnoringFailure();
    }
}

QCoro::Task<void> ProjectLifecycle::refreshProject(Project snapshot,
                                                   std::optional<DevelopmentRuntimeStatus> status,
                                                   bool *changed)
{
    const ScopedProjectDirectoryAccess access(m_directoryAccess, snapshot.directoryURL);
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = runtimeFor(snapshot);
    // Without a given status, the project's own runtime is asked for one.
    if (!status) {
        status = co_await runtime->status();
    }
    // While the runtime is not ready, the record is left as it is.
    if (status->kind() != DevelopmentRuntimeStatus::Case::Ready) {
        co_return;
    }

    std::optional<ProjectState> newState;
    std::exception_ptr stateFailure;
    try {
        newState = co_await runtime->state(snapshot);
    } catch (...) {
        stateFailure = std::current_exception();
    }
    std::optional<QString> mappedHost;
    if (stateFailure) {
        // A failed state query shows the project as failed with that query's description.
        newState = ProjectState::failed(errorDescription(stateFailure));
    } else if (newState->kind() == ProjectState::Case::Running && isBuiltInRuntime(*runtime)
               && !snapshot.runtimeHost) {
        // Running without its hosts line is never shown as running: the mapping is finished
        // here, or the project shows the mapping's failure. After a failed mapping it is not
        // asked again (each attempt may prompt) until the user starts or stops the project.
        if (m_unmappedProjectIDs.contains(snapshot.id)) {
            // A project already failed keeps its own message; any other shows the missing-address
            // error.
            newState = snapshot.state.kind() == ProjectState::Case::Failed
                           ? snapshot.state
                           : ProjectState::failed(ProjectAddressUnavailableError().description());
        } else {
            try {
                mappedHost = co_await mapDomain(snapshot, runtime);
            } catch (...) {
                newState = ProjectState::failed(errorDescription(std::current_exception()));
            }
        }
    }
    // Usage is queried only when the state query succeeded.
    if (!stateFailure) {
        try {
            const core::ProjectRuntimeResourceUsage usage
                = co_await runtime->resourceUsage(snapshot);
            // A project removed during the query gets no entry back.
            m_projects.recordUsage(snapshot.id, usage);
        } catch (const std::exception &) {
            // The last usage stays.
        }
    }

    // Applied only to a record nobody changed while the answers were awaited.
    const std::optional<qsizetype> index = m_projects.indexOf(snapshot.id);
    // The answers are stale if the record differs from the snapshot or the project became busy, so
    // nothing is written.
    if (!index || m_projects.projects().at(*index) != snapshot
        || m_projects.busyProjectIDs().contains(snapshot.id)) {
        co_return;
    }
    Project current = m_projects.projects().at(*index);
    // Nothing is written when the state is unchanged and no host was mapped.
    if (current.state == *newState && !mappedHost) {
        co_return;
    }
    current.state = *newState;
    if (mappedHost) {
        current.runtimeHost = mappedHost;
    } else if (newState->kind() != ProjectState::Case::Running && !stateFailure) {
        // A failed query says nothing of the project's address: its hosts line is still there.
        current.runtimeHost.reset();
    }
    m_projects.replace(current);
    *changed = true;
}

// ---- Runtimes and observable state

void ProjectLifecycle::close()
{
    m_closing.request_stop();
}

std::shared_ptr<runtime::DevelopmentRuntime>
ProjectLifecycle::runtimeFor(const Project &project) const
{
    // A record without a runtimeID is routed to the built-in runtime.
    return m_runtimeRouter->runtime(
        project.runtimeID.value_or(DevelopmentRuntimeID::tavolenRuntime()));
}

std::shared_ptr<runtime::DevelopmentRuntime> ProjectLifecycle::builtInRuntime() const
{
    return m_runtimeRouter->runtime(DevelopmentRuntimeID::tavolenRuntime());
}

void ProjectLifecycle::setLifecycleErrorMessage(std::optional<QString> message)
{
    // Each setter emits only when storeChange reports a different value.
    if (storeChange(m_lifecycleErrorMessage, std::move(message))) {
        emit lifecycleErrorMessageChanged();
    }
}

void ProjectLifecycle::setCertificateTrustMessage(std::optional<QString> message)
{
    if (storeChange(m_certificateTrustMessage, std::move(message))) {
        emit certificateTrustMessageChanged();
    }
}

void ProjectLifecycle::setRuntimeStatus(std::optional<DevelopmentRuntimeStatus> status)
{
    if (storeChange(m_runtimeStatus, std::move(status))) {
        emit runtimeStatusChanged();
    }
}

void ProjectLifecycle::setIsRefreshing(bool refreshing)
{
    if (storeChange(m_isRefreshing, refreshing)) {
        emit isRefreshingChanged();
    }
}

} // namespace tavolen::app
