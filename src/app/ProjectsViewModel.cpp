#include "app/ProjectsViewModel.h"

#include "app/ErrorDescription.h"
#include "app/LocalDomainValidator.h"
#include "app/RuntimeEnvironmentImage.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentDefinitionBuilder.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "core/ImageReference.h"
#include "core/StoredEnvironmentPackage.h"
#include "runtime/Cancellation.h"
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <stdexcept>
#include <utility>

namespace tavolen::app {

namespace {

using core::DevelopmentRuntimeID;
using core::DevelopmentRuntimeStatus;
using core::Project;
using core::ProjectDesiredState;
using core::ProjectState;

QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return errorDescription(failure);
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

QString caseName(ProjectsViewModel::Error::Case kind)
{
    using Case = ProjectsViewModel::Error::Case;
    switch (kind) {
    case Case::EmptyName:
        return QStringLiteral("emptyName");
    case Case::EmptyDomain:
        return QStringLiteral("emptyDomain");
    case Case::InvalidDomain:
        return QStringLiteral("invalidDomain");
    case Case::DuplicateDirectory:
        return QStringLiteral("duplicateDirectory");
    case Case::DuplicateDomain:
        return QStringLiteral("duplicateDomain");
    case Case::InvalidEnvironment:
        return QStringLiteral("invalidEnvironment");
    case Case::ProjectNotFound:
        return QStringLiteral("projectNotFound");
    case Case::ProjectBusy:
        return QStringLiteral("projectBusy");
    case Case::ProjectMustBeStopped:
        return QStringLiteral("projectMustBeStopped");
    case Case::PortUnavailable:
        return QStringLiteral("portUnavailable");
    }
    Q_UNREACHABLE();
}

bool isTransitional(const ProjectState &state)
{
    return state.kind() == ProjectState::Case::Starting
           || state.kind() == ProjectState::Case::Stopping;
}

// What a project should be when the application starts again: its desired state, or, when none
// is recorded, what it was last.
ProjectDesiredState wantedState(const Project &project)
{
    if (project.desiredState) {
        return *project.desiredState;
    }
    return project.state.kind() == ProjectState::Case::Running ? ProjectDesiredState::Running
                                                               : ProjectDesiredState::Stopped;
}

bool isBuiltInRuntime(const runtime::DevelopmentRuntime &runtime)
{
    return runtime.id() == DevelopmentRuntimeID::tavolenRuntime();
}

bool startsWithAny(const QString &text, std::initializer_list<QLatin1String> prefixes)
{
    for (const QLatin1String prefix : prefixes) {
        if (text.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

// The builder that checks whether the runtime can build a project's containers; the registry
// host does not matter for that.
runtime::TavolenProjectContainerSpecificationBuilder specificationBuilder()
{
    return runtime::TavolenProjectContainerSpecificationBuilder(
        core::BuiltInEnvironmentDefinitionCatalog().definitions(),
        core::ImageReference::publicRegistry.toString());
}

// A folder as a comparable path: absolute, without dot segments, links resolved where it exists.
QString standardizedFolder(const QUrl &url)
{
    const QString path = QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath());
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

bool sameComponents(const core::EnvironmentDefinition &a, const core::EnvironmentDefinition &b)
{
    return a.components == b.components && a.supportsHTTPS == b.supportsHTTPS;
}

} // namespace

QString anotherOperationRunningMessage()
{
    return QStringLiteral("Another operation is already running for this project.");
}

ProjectsViewModel::Error::Error(Case kind)
    : core::Error(QStringLiteral("The operation could not be completed (%1).").arg(caseName(kind)))
    , m_case(kind)
{}

ProjectsViewModel::ProjectAddressUnavailableError::ProjectAddressUnavailableError()
    : core::Error(QStringLiteral(
        "Tavolen Runtime started the project but reported no address for it, so its local "
        "domain could not be mapped."))
{}

// Holds a project in the busy set from construction to destruction, on every path.
class ProjectsViewModel::BusyMark
{
public:
    BusyMark(ProjectsViewModel *owner, QUuid id)
        : m_owner(owner)
        , m_id(id)
    {
        QSet<QUuid> ids = m_owner->m_localLifecycleProjectIDs;
        ids.insert(m_id);
        m_owner->setLocalLifecycleProjectIDs(std::move(ids));
    }
    BusyMark(const BusyMark &) = delete;
    BusyMark &operator=(const BusyMark &) = delete;
    ~BusyMark()
    {
        QSet<QUuid> ids = m_owner->m_localLifecycleProjectIDs;
        ids.remove(m_id);
        m_owner->setLocalLifecycleProjectIDs(std::move(ids));
    }

private:
    ProjectsViewModel *m_owner;
    QUuid m_id;
};

// Keeps a project whose creation is saving among the creations in progress, on every path.
class ProjectsViewModel::CreationReservation
{
public:
    CreationReservation(ProjectsViewModel *owner, Project project)
        : m_owner(owner)
        , m_id(project.id)
    {
        m_owner->m_creationsInProgress.append(std::move(project));
    }
    CreationReservation(const CreationReservation &) = delete;
    CreationReservation &operator=(const CreationReservation &) = delete;
    ~CreationReservation()
    {
        m_owner->m_creationsInProgress.removeIf(
            [this](const Project &project) { return project.id == m_id; });
    }

private:
    ProjectsViewModel *m_owner;
    QUuid m_id;
};

// A load in progress, which a second load joins: its end, and its failure if it failed.
struct ProjectsViewModel::RunningLoad
{
    QPromise<void> finished;
    std::exception_ptr failure;
};

ProjectsViewModel::ProjectsViewModel(Collaborators collaborators, QObject *parent)
    : QObject(parent)
    , m_storage(std::move(collaborators.storage))
    , m_bookmarkManager(std::move(collaborators.bookmarkManager))
    , m_runtimeRouter(std::move(collaborators.runtimeRouter))
    , m_portAllocator(std::move(collaborators.portAllocator))
    , m_httpsPortAllocator(std::move(collaborators.httpsPortAllocator))
    , m_databasePortAllocator(std::move(collaborators.databasePortAllocator))
    , m_portAvailabilityChecker(std::move(collaborators.portAvailabilityChecker))
    , m_workspaceGenerator(std::move(collaborators.workspaceGenerator))
    , m_creationService(std::move(collaborators.creationService))
    , m_directoryRevealer(std::move(collaborators.directoryRevealer))
    , m_certificateTrustManager(std::move(collaborators.certificateTrustManager))
    , m_domainMappingManager(std::move(collaborators.domainMappingManager))
    , m_environmentDefinitionStorage(std::move(collaborators.environmentDefinitionStorage))
    , m_environmentPreparationService(std::move(collaborators.environmentPreparationService))
    , m_directoryAccess(std::move(collaborators.directoryAccess))
    , m_now(std::move(collaborators.now))
    , m_refreshInterval(collaborators.refreshInterval)
    , m_storedEnvironmentCatalog{collaborators.runtimePaths}
{
    if (!m_runtimeRouter) {
        if (!collaborators.developmentRuntime) {
            throw std::invalid_argument("ProjectsViewModel needs a runtime router or a runtime");
        }
        m_runtimeRouter = std::make_shared<FixedDevelopmentRuntimeRouter>(
            std::move(collaborators.developmentRuntime));
    }
    if (!m_workspaceGenerator) {
        m_workspaceGenerator = std::make_shared<const ProjectWorkspaceGenerator>();
    }
    if (!m_creationService) {
        m_creationService = std::make_shared<const ProjectCreationService>(
            collaborators.environmentCatalog, m_workspaceGenerator);
    }
    if (!m_directoryAccess) {
        m_directoryAccess = std::make_shared<PathTokenProjectDirectoryAccess>();
    }
    if (!m_now) {
        m_now = [] { return QDateTime::currentDateTimeUtc(); };
    }
    for (const core::Environment &environment : collaborators.environmentCatalog->environments()) {
        if (startsWithAny(environment.id,
                          {QLatin1String("apache-php-"),
                           QLatin1String("nginx-php-"),
                           QLatin1String("openlitespeed-php-")})) {
            m_builtInEnvironments.append(environment);
        }
    }
    m_availableEnvironments = m_builtInEnvironments;
}

ProjectsViewModel::~ProjectsViewModel()
{
    if (m_pageTask.stop_possible()) {
        m_pageTask.request_stop();
    }
}

// ---- Pages

void ProjectsViewModel::attachPage()
{
    ++m_attachedPages;
    if (m_attachedPages > 1) {
        return;
    }
    m_pageTask = std::stop_source();
    runPageTask(m_pageTask.get_token());
}

void ProjectsViewModel::detachPage()
{
    if (m_attachedPages == 0) {
        return;
    }
    --m_attachedPages;
    if (m_attachedPages == 0) {
        m_pageTask.request_stop();
    }
}

QCoro::Task<void> ProjectsViewModel::runPageTask(std::stop_token stop)
{
    // Nobody awaits this task: it ends quietly, and reaches `this` only while not stopped (the
    // destructor stops it).
    try {
        if (!m_hasLoaded) {
            try {
                co_await loadProjects();
            } catch (...) {
                // The page shows what the view model holds; the refreshes still run.
            }
        }
        while (!stop.stop_requested()) {
            co_await runtime::sleepUntil(std::chrono::steady_clock::now() + m_refreshInterval,
                                         stop);
            co_await refreshRuntimeAndProjectStates();
        }
    } catch (...) {
        // Stopped during a pause.
    }
}

// ---- Loading and restore

QCoro::Task<void> ProjectsViewModel::loadProjects()
{
    if (const std::shared_ptr<RunningLoad> running = m_runningLoad) {
        QFuture<void> finished = running->finished.future();
        co_await finished;
        if (running->failure) {
            std::rethrow_exception(running->failure);
        }
        co_return;
    }
    auto running = std::make_shared<RunningLoad>();
    running->finished.start();
    m_runningLoad = running;
    try {
        co_await performLoad();
    } catch (...) {
        running->failure = std::current_exception();
    }
    m_runningLoad.reset();
    running->finished.finish();
    if (running->failure) {
        std::rethrow_exception(running->failure);
    }
}

QCoro::Task<void> ProjectsViewModel::performLoad()
{
    const std::shared_ptr<core::ProjectStorage> storage = m_storage;
    QList<Project> loaded = co_await storage->loadProjects();

    bool changed = false;
    for (Project &project : loaded) {
        if (isTransitional(project.state)) {
            if (!project.desiredState) {
                project.desiredState = project.state.kind() == ProjectState::Case::Starting
                                           ? ProjectDesiredState::Running
                                           : ProjectDesiredState::Stopped;
            }
            project.state = ProjectState::stopped();
            project.runtimeHost.reset();
            changed = true;
        }
        if (!project.desiredState) {
            project.desiredState = wantedState(project);
            changed = true;
        }
        if (project.runtimeID != DevelopmentRuntimeID::tavolenRuntime()) {
            project.runtimeID = DevelopmentRuntimeID::tavolenRuntime();
            changed = true;
        }
        if (project.directoryBookmarkData) {
            try {
                const core::ResolvedProjectDirectory resolved
                    = m_bookmarkManager->resolveBookmarkData(*project.directoryBookmarkData);
                project.directoryURL = resolved.url;
                if (resolved.isBookmarkStale) {
                    try {
                        project.directoryBookmarkData
                            = m_bookmarkManager->bookmarkData(resolved.url);
                        changed = true;
                    } catch (const std::exception &) {
                        // The old bookmark stays; it may still resolve next time.
                    }
                }
            } catch (const std::exception &) {
                // A folder that cannot be found now leaves the project as stored.
            }
        }
    }
    if (changed) {
        co_await storage->saveProjects(loaded);
    }
    setProjects(loaded);
    co_await loadCustomEnvironmentDefinitions(loaded);
    m_hasLoaded = true;
    co_await refreshRuntimeAndProjectStates();
    co_await restoreDesiredRunningProjects();
}

QCoro::Task<void> ProjectsViewModel::restoreDesiredRunningProjects()
{
    QList<QUuid> ids;
    for (const Project &project : std::as_const(m_projects)) {
        ids.append(project.id);
    }
    for (const QUuid &id : std::as_const(ids)) {
        // Judged by the record as it is now: an earlier start's wait may have let the user stop
        // or remove this project.
        const std::optional<qsizetype> index = indexOf(id);
        if (!index) {
            continue;
        }
        const Project &project = m_projects.at(*index);
        if (wantedState(project) == ProjectDesiredState::Running
            && project.state.kind() != ProjectState::Case::Running) {
            co_await startProject(id, runtime::StatusInquiry::Automatic);
        }
    }
}

QList<Project> ProjectsViewModel::projectsWithCreations() const
{
    QList<Project> projects = m_projects;
    projects.append(m_creationsInProgress);
    return projects;
}

std::optional<qsizetype> ProjectsViewModel::actionableProjectIndex(const QUuid &id) const
{
    const std::optional<qsizetype> index = indexOf(id);
    if (!index || m_localLifecycleProjectIDs.contains(id)
        || isTransitional(m_projects.at(*index).state)) {
        return std::nullopt;
    }
    return index;
}

void ProjectsViewModel::dismissLifecycleError()
{
    setLifecycleErrorMessage(std::nullopt);
}

void ProjectsViewModel::dismissCertificateTrustMessage()
{
    setCertificateTrustMessage(std::nullopt);
}

// ---- Start and stop

QCoro::Task<void> ProjectsViewModel::startProject(QUuid id)
{
    co_await startProject(id, runtime::StatusInquiry::UserAction);
}

QCoro::Task<void> ProjectsViewModel::startProject(QUuid id, runtime::StatusInquiry inquiry)
{
    std::optional<qsizetype> index = actionableProjectIndex(id);
    if (!index) {
        co_return;
    }
    setLifecycleErrorMessage(std::nullopt);
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = runtimeFor(m_projects.at(*index));
    const DevelopmentRuntimeStatus status = co_await runtime->status(inquiry);
    setRuntimeStatus(status);

    index = actionableProjectIndex(id);
    if (!index) {
        co_return;
    }
    switch (status.kind()) {
    case DevelopmentRuntimeStatus::Case::Ready:
        break;
    case DevelopmentRuntimeStatus::Case::NotRunning:
        setLifecycleErrorMessage(status.message().value_or(QString()));
        co_return;
    case DevelopmentRuntimeStatus::Case::NotInstalled:
        setLifecycleErrorMessage(qtTrId("runtime.tavolen.error.notInstalled"));
        co_return;
    }

    Project project = m_projects.at(*index);
    project.desiredState = ProjectDesiredState::Running;
    project.state = ProjectState::starting();
    replaceProject(project);
    m_unmappedProjectIDs.remove(id);
    const BusyMark busy(this, id);
    co_await saveProjectsIgnoringFailure();
    Operation operation = [this, project, runtime] { return start(project, runtime); };
    co_await performLifecycleAction(project, std::move(operation));
}

QCoro::Task<void> ProjectsViewModel::stopProject(QUuid id)
{
    const std::optional<qsizetype> index = actionableProjectIndex(id);
    if (!index) {
        co_return;
    }
    setLifecycleErrorMessage(std::nullopt);
    Project project = m_projects.at(*index);
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = runtimeFor(project);
    project.desiredState = ProjectDesiredState::Stopped;
    project.state = ProjectState::stopping();
    replaceProject(project);
    m_unmappedProjectIDs.remove(id);
    const BusyMark busy(this, id);
    co_await saveProjectsIgnoringFailure();
    Operation operation = [this, project, runtime] { return stopOperation(project, runtime); };
    co_await performLifecycleAction(project, std::move(operation));
}

QCoro::Task<void> ProjectsViewModel::start(Project project,
                                           std::shared_ptr<runtime::DevelopmentRuntime> runtime)
{
    co_await runtime->pull(project);
    co_await runtime->start(project, std::stop_token());
    const bool builtIn = isBuiltInRuntime(*runtime);
    std::optional<QString> host;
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
    updated.lastStartedAt = now();
    updated.runtimeHost = host;

    std::optional<core::ProjectRuntimeResourceUsage> usage;
    try {
        usage = co_await runtime->resourceUsage(updated);
    } catch (const std::exception &) {
        // The project runs; the last usage stays until the next refresh.
    }

    if (builtIn || !updated.certificateTrustedAt) {
        const bool firstTrust = !updated.certificateTrustedAt;
        const std::shared_ptr<ProjectCertificateTrustManaging> trust = m_certificateTrustManager;
        std::exception_ptr trustFailure;
        try {
            co_await trust->trustTavolenRuntimeCertificate(std::stop_token());
        } catch (...) {
            trustFailure = std::current_exception();
        }
        if (trustFailure) {
            setLifecycleErrorMessage(describe(trustFailure));
        } else {
            updated.certificateTrustedAt = now();
            if (firstTrust) {
                setCertificateTrustMessage(qtTrId("project.certificate.success.message"));
            }
        }
    }

    // Written onto the record as it is now, found by id; a project removed meanwhile is left
    // alone.
    const std::optional<qsizetype> index = indexOf(project.id);
    if (!index) {
        co_return;
    }
    Project current = m_projects.at(*index);
    current.state = updated.state;
    current.desiredState = updated.desiredState;
    current.lastStartedAt = updated.lastStartedAt;
    current.runtimeHost = updated.runtimeHost;
    current.certificateTrustedAt = updated.certificateTrustedAt;
    replaceProject(current);
    if (usage) {
        ProjectResourceUsageTable table = m_projectResourceUsage;
        table.insert(project.id, *usage);
        setProjectResourceUsage(std::move(table));
    }
}

QCoro::Task<QString>
ProjectsViewModel::mapDomain(Project project, std::shared_ptr<runtime::DevelopmentRuntime> runtime)
{
    std::optional<QString> host;
    std::exception_ptr failure;
    try {
        host = co_await runtime->host(project);
        // Without an address the local domain would lead nowhere.
        if (!host) {
            throw ProjectAddressUnavailableError();
        }
        const std::shared_ptr<ProjectDomainMappingManaging> mapping = m_domainMappingManager;
        co_await mapping->addMapping(project.localDomain, *host, project.id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_unmappedProjectIDs.insert(project.id);
        std::rethrow_exception(failure);
    }
    m_unmappedProjectIDs.remove(project.id);
    co_return QString(*host);
}

QCoro::Task<void>
ProjectsViewModel::stopOperation(Project project,
                                 std::shared_ptr<runtime::DevelopmentRuntime> runtime)
{
    co_await runtime->stop(project);
    const std::optional<qsizetype> index = indexOf(project.id);
    if (!index) {
        co_return;
    }
    Project current = m_projects.at(*index);
    current.state = ProjectState::stopped();
    current.desiredState = ProjectDesiredState::Stopped;
    current.runtimeHost.reset();
    replaceProject(current);
    try {
        const core::ProjectRuntimeResourceUsage usage = co_await runtime->resourceUsage(current);
        if (indexOf(project.id)) {
            ProjectResourceUsageTable table = m_projectResourceUsage;
            table.insert(project.id, usage);
            setProjectResourceUsage(std::move(table));
        }
    } catch (const std::exception &) {
        // The project has stopped; the last usage stays until the next refresh.
    }
}

QCoro::Task<void> ProjectsViewModel::performLifecycleAction(Project project, Operation operation)
{
    const ScopedProjectDirectoryAccess access(m_directoryAccess, project.directoryURL);
    std::exception_ptr failure;
    try {
        co_await operation();
        const QList<Project> list = m_projects;
        const std::shared_ptr<core::ProjectStorage> storage = m_storage;
        co_await storage->saveProjects(list);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    const std::optional<qsizetype> index = indexOf(project.id);
    if (!index) {
        co_return;
    }
    const QString text = describe(failure);
    Project current = m_projects.at(*index);
    if (text == anotherOperationRunningMessage()) {
        current.state = wantedState(project) == ProjectDesiredState::Running
                            ? ProjectState::starting()
                            : ProjectState::stopping();
        replaceProject(current);
        setLifecycleErrorMessage(std::nullopt);
    } else {
        current.state = ProjectState::failed(text);
        replaceProject(current);
        setLifecycleErrorMessage(text);
    }
    co_await saveProjectsIgnoringFailure();
}

// ---- Refresh

QCoro::Task<void> ProjectsViewModel::refreshRuntimeAndProjectStates()
{
    co_await refresh(runtime::StatusInquiry::Automatic);
}

QCoro::Task<void> ProjectsViewModel::retryRuntime()
{
    co_await refresh(runtime::StatusInquiry::UserAction);
}

QCoro::Task<void> ProjectsViewModel::refresh(runtime::StatusInquiry inquiry)
{
    if (m_isRefreshing) {
        co_return;
    }
    setIsRefreshing(true);
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = builtInRuntime();
    const DevelopmentRuntimeStatus status = co_await runtime->status(inquiry);
    setRuntimeStatus(status);
    co_await refreshProjectStates(status);
    setIsRefreshing(false);
}

QCoro::Task<void>
ProjectsViewModel::refreshProjectStates(std::optional<DevelopmentRuntimeStatus> runtimeStatus)
{
    const QList<Project> snapshot = m_projects;
    bool changed = false;
    for (const Project &project : snapshot) {
        if (m_localLifecycleProjectIDs.contains(project.id)) {
            continue;
        }
        co_await refreshProject(project, runtimeStatus, &changed);
    }
    if (changed) {
        co_await saveProjectsIgnoringFailure();
    }
}

QCoro::Task<void> ProjectsViewModel::refreshProject(Project snapshot,
                                                    std::optional<DevelopmentRuntimeStatus> status,
                                                    bool *changed)
{
    const ScopedProjectDirectoryAccess access(m_directoryAccess, snapshot.directoryURL);
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = runtimeFor(snapshot);
    if (!status) {
        status = co_await runtime->status();
    }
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
        newState = ProjectState::failed(describe(stateFailure));
    } else if (newState->kind() == ProjectState::Case::Running && isBuiltInRuntime(*runtime)
               && !snapshot.runtimeHost) {
        // Running without its hosts line is never shown as running: the mapping is finished
        // here, or the project shows the mapping's failure. After a failed mapping it is not
        // asked again (each attempt may prompt) until the user starts or stops the project.
        if (m_unmappedProjectIDs.contains(snapshot.id)) {
            newState = snapshot.state.kind() == ProjectState::Case::Failed
                           ? snapshot.state
                           : ProjectState::failed(ProjectAddressUnavailableError().description());
        } else {
            try {
                mappedHost = co_await mapDomain(snapshot, runtime);
            } catch (...) {
                newState = ProjectState::failed(describe(std::current_exception()));
            }
        }
    }
    if (!stateFailure) {
        try {
            const core::ProjectRuntimeResourceUsage usage
                = co_await runtime->resourceUsage(snapshot);
            // A project removed during the query gets no entry back.
            const auto existing = m_projectResourceUsage.constFind(snapshot.id);
            if (indexOf(snapshot.id)
                && (existing == m_projectResourceUsage.cend() || *existing != usage)) {
                ProjectResourceUsageTable table = m_projectResourceUsage;
                table.insert(snapshot.id, usage);
                setProjectResourceUsage(std::move(table));
            }
        } catch (const std::exception &) {
            // The last usage stays.
        }
    }

    // Applied only to a record nobody changed while the answers were awaited.
    const std::optional<qsizetype> index = indexOf(snapshot.id);
    if (!index || m_projects.at(*index) != snapshot
        || m_localLifecycleProjectIDs.contains(snapshot.id)) {
        co_return;
    }
    Project current = m_projects.at(*index);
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
    replaceProject(current);
    *changed = true;
}

// ---- Creation

std::optional<core::Environment> ProjectsViewModel::resolveEnvironment(
    const QString &environmentID,
    const std::optional<core::EnvironmentDefinition> &definition) const
{
    if (definition) {
        if (definition->id != environmentID
            || !runtime::TavolenProjectContainerSpecificationBuilder::supports(*definition)) {
            return std::nullopt;
        }
        return definition->makeEnvironment(core::BuiltInComponentCatalog());
    }
    for (const core::Environment &environment : m_availableEnvironments) {
        if (environment.id == environmentID) {
            return environment;
        }
    }
    return std::nullopt;
}

QCoro::Task<void> ProjectsViewModel::createProject(ProjectCreationInput input)
{
    const QString name = input.name.trimmed();
    const QString enteredDomain = input.localDomain.trimmed();
    if (name.isEmpty()) {
        throw Error(Error::Case::EmptyName);
    }
    if (enteredDomain.isEmpty()) {
        throw Error(Error::Case::EmptyDomain);
    }
    const std::optional<QString> domain = LocalDomainValidator::normalizedDomain(enteredDomain);
    if (!domain) {
        throw Error(Error::Case::InvalidDomain);
    }
    // Creations still saving count as listed: their folders, domains and ports are taken.
    const QList<Project> taken = projectsWithCreations();
    const QString folder = standardizedFolder(input.directoryURL);
    for (const Project &project : taken) {
        if (standardizedFolder(project.directoryURL) == folder) {
            throw Error(Error::Case::DuplicateDirectory);
        }
    }
    for (const Project &project : taken) {
        if (LocalDomainValidator::normalizedDomain(project.localDomain) == domain) {
            throw Error(Error::Case::DuplicateDomain);
        }
    }
    if (!resolveEnvironment(input.environmentID, input.customEnvironmentDefinition)) {
        throw Error(Error::Case::InvalidEnvironment);
    }

    QList<Project> saved;
    Project created;
    {
        const ScopedProjectDirectoryAccess access(m_directoryAccess, input.directoryURL);
        Project project;
        project.id = QUuid::createUuid();
        project.name = name;
        project.directoryURL = input.directoryURL;
        project.directoryBookmarkData = m_bookmarkManager->bookmarkData(input.directoryURL);
        project.localDomain = *domain;
        project.hostPort = m_portAllocator->nextPort(taken);
        project.httpsPort = m_httpsPortAllocator->nextPort(taken);
        if (usesDatabase(input.environmentID, input.customEnvironmentDefinition)) {
            project.databasePort = m_databasePortAllocator->nextPort(taken);
        }
        project.environmentID = input.environmentID;
        project.customEnvironmentDefinition = input.customEnvironmentDefinition;
        project.runtimeID = input.runtimeID;
        project.state = ProjectState::stopped();
        project.createdAt = now();
        (void)specificationBuilder().specification(project);
        created = m_creationService->create(project).project;

        saved = m_projects;
        saved.append(created);
        const CreationReservation reservation(this, created);
        const std::shared_ptr<core::ProjectStorage> storage = m_storage;
        co_await storage->saveProjects(saved);
    }
    // The project is stored: it stays, added to the list as it is now.
    QList<Project> current = m_projects;
    current.append(created);
    setProjects(std::move(current));
    co_await saveAgainIfChangedSince(saved);
    co_await saveCustomEnvironmentDefinition(input.customEnvironmentDefinition);
}

// ---- Settings

QCoro::Task<void> ProjectsViewModel::updateProjectSettings(QUuid id, ProjectSettingsInput input)
{
    const std::optional<qsizetype> index = indexOf(id);
    if (!index) {
        throw Error(Error::Case::ProjectNotFound);
    }
    if (!actionableProjectIndex(id)) {
        throw Error(Error::Case::ProjectBusy);
    }
    const Project previous = m_projects.at(*index);
    const QString name = input.name.trimmed();
    const QString enteredDomain = input.localDomain.trimmed();
    if (name.isEmpty()) {
        throw Error(Error::Case::EmptyName);
    }
    if (enteredDomain.isEmpty()) {
        throw Error(Error::Case::EmptyDomain);
    }
    const std::optional<QString> domain = LocalDomainValidator::normalizedDomain(enteredDomain);
    if (!domain) {
        throw Error(Error::Case::InvalidDomain);
    }
    for (const Project &project : projectsWithCreations()) {
        if (project.id != id
            && LocalDomainValidator::normalizedDomain(project.localDomain) == domain) {
            throw Error(Error::Case::DuplicateDomain);
        }
    }
    const std::optional<core::Environment> newEnvironment
        = resolveEnvironment(input.environmentID, input.customEnvironmentDefinition);
    if (!newEnvironment) {
        throw Error(Error::Case::InvalidEnvironment);
    }
    std::optional<core::Environment> previousEnvironment;
    if (previous.customEnvironmentDefinition) {
        previousEnvironment = previous.customEnvironmentDefinition->makeEnvironment(
            core::BuiltInComponentCatalog());
    } else {
        for (const core::Environment &environment : std::as_const(m_availableEnvironments)) {
            if (environment.id == previous.environmentID) {
                previousEnvironment = environment;
                break;
            }
        }
    }

    const bool environmentChanged
        = input.environmentID != previous.environmentID
          || input.customEnvironmentDefinition != previous.customEnvironmentDefinition;
    const bool isRunning = previous.state.kind() == ProjectState::Case::Running;
    std::optional<qint64> databasePort;
    if (isRunning && !environmentChanged) {
        databasePort = previous.databasePort;
    } else if (usesDatabase(input.environmentID, input.customEnvironmentDefinition)) {
        databasePort = previous.databasePort
                           ? previous.databasePort
                           : m_databasePortAllocator->nextPort(projectsWithCreations());
    }
    const bool clearsTrust = previous.runtimeID.value_or(DevelopmentRuntimeID::tavolenRuntime())
                             != DevelopmentRuntimeID::tavolenRuntime();
    // The edit, applied to whatever the record holds when it is written.
    const ProjectEdit edit = [name, domain, input, databasePort, clearsTrust](Project record) {
        record.name = name;
        record.localDomain = *domain;
        record.environmentID = input.environmentID;
        record.customEnvironmentDefinition = input.customEnvironmentDefinition;
        record.databasePort = databasePort;
        record.runtimeID = DevelopmentRuntimeID::tavolenRuntime();
        record.lanAccessEnabled = input.lanAccessEnabled;
        if (clearsTrust) {
            record.certificateTrustedAt.reset();
        }
        return record;
    };
    (void)specificationBuilder().specification(edit(previous));

    const bool restart
        = isRunning
          && (environmentChanged || *domain != previous.localDomain
              || input.lanAccessEnabled != previous.lanAccessEnabled.value_or(false));

    const BusyMark busy(this, id);
    if (environmentChanged) {
        co_await saveCustomEnvironmentDefinition(input.customEnvironmentDefinition);
    }
    const std::optional<core::Environment> rewrittenFrom
        = environmentChanged ? previousEnvironment : std::nullopt;
    if (!restart) {
        co_await persistSettings(id, edit, rewrittenFrom, *newEnvironment);
        co_return;
    }

    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = runtimeFor(previous);
    setLifecycleErrorMessage(std::nullopt);
    Project stopping = previous;
    stopping.state = ProjectState::stopping();
    replaceProject(stopping);
    std::exception_ptr stopFailure;
    try {
        co_await runtime->stop(previous);
    } catch (...) {
        stopFailure = std::current_exception();
    }
    if (stopFailure) {
        if (const std::optional<qsizetype> at = indexOf(id)) {
            Project restored = m_projects.at(*at);
            restored.state = previous.state;
            replaceProject(restored);
        }
        std::rethrow_exception(stopFailure);
    }

    const ProjectEdit restarting = [edit](Project record) {
        record = edit(std::move(record));
        record.state = ProjectState::starting();
        record.desiredState = ProjectDesiredState::Running;
        record.runtimeHost.reset();
        return record;
    };
    std::exception_ptr persistFailure;
    try {
        co_await persistSettings(id, restarting, rewrittenFrom, *newEnvironment);
    } catch (...) {
        persistFailure = std::current_exception();
    }
    if (persistFailure) {
        // The old settings, which the failed save left in place, run again.
        if (const std::optional<qsizetype> at = indexOf(id)) {
            Project old = m_projects.at(*at);
            old.state = ProjectState::starting();
            old.runtimeHost.reset();
            replaceProject(old);
            co_await startAfterSettingsSave(old);
        }
        std::rethrow_exception(persistFailure);
    }
    const std::optional<qsizetype> updated = indexOf(id);
    if (updated) {
        co_await startAfterSettingsSave(m_projects.at(*updated));
    }
}

QCoro::Task<void>
ProjectsViewModel::persistSettings(QUuid id,
                                   ProjectEdit edit,
                                   std::optional<core::Environment> previousEnvironment,
                                   core::Environment newEnvironment)
{
    const std::optional<qsizetype> index = indexOf(id);
    if (!index) {
        throw Error(Error::Case::ProjectNotFound);
    }
    const Project replaced = m_projects.at(*index);
    const Project updated = edit(replaced);
    const ScopedProjectDirectoryAccess access(m_directoryAccess, updated.directoryURL);
    bool rewritten = false;
    if (previousEnvironment) {
        rewritten = m_workspaceGenerator->updateEntryFileIfManaged(
            updated, *previousEnvironment, newEnvironment);
    }
    replaceProject(updated);

    std::exception_ptr saveFailure;
    try {
        const QList<Project> list = m_projects;
        const std::shared_ptr<core::ProjectStorage> storage = m_storage;
        co_await storage->saveProjects(list);
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (!saveFailure) {
        co_return;
    }
    replaceProject(replaced);
    if (rewritten) {
        // Throws the reverse rewrite's failure in place of the save's.
        (void)m_workspaceGenerator->updateEntryFileIfManaged(
            updated, newEnvironment, *previousEnvironment);
    }
    std::rethrow_exception(saveFailure);
}

QCoro::Task<void> ProjectsViewModel::startAfterSettingsSave(Project project)
{
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = runtimeFor(project);
    Operation operation = [this, project, runtime] { return start(project, runtime); };
    co_await performLifecycleAction(project, std::move(operation));
}

// ---- Removal and reveal

QCoro::Task<void> ProjectsViewModel::removeProject(QUuid id)
{
    const std::optional<qsizetype> index = indexOf(id);
    if (!index) {
        throw Error(Error::Case::ProjectNotFound);
    }
    const Project project = m_projects.at(*index);
    const ProjectState::Case state = project.state.kind();
    if (!actionableProjectIndex(id) || state == ProjectState::Case::Starting
        || state == ProjectState::Case::Running || state == ProjectState::Case::Stopping) {
        throw Error(Error::Case::ProjectMustBeStopped);
    }
    // Busy until the end, so that nothing starts the project while the hosts line and its
    // containers go away.
    const BusyMark busy(this, id);
    const std::shared_ptr<ProjectDomainMappingManaging> mapping = m_domainMappingManager;
    co_await mapping->removeMapping(id);
    {
        const ScopedProjectDirectoryAccess access(m_directoryAccess, project.directoryURL);
        const std::shared_ptr<runtime::DevelopmentRuntime> runtime = builtInRuntime();
        co_await runtime->removeResources(project);

        // The list as it is after the waits, without the project.
        QList<Project> remaining = m_projects;
        remaining.removeIf([&id](const Project &candidate) { return candidate.id == id; });
        const std::shared_ptr<core::ProjectStorage> storage = m_storage;
        co_await storage->saveProjects(remaining);

        QList<Project> current = m_projects;
        current.removeIf([&id](const Project &candidate) { return candidate.id == id; });
        setProjects(current);
        ProjectResourceUsageTable usage = m_projectResourceUsage;
        usage.remove(id);
        setProjectResourceUsage(std::move(usage));
        co_await saveAgainIfChangedSince(remaining);
    }
}

QCoro::Task<void> ProjectsViewModel::revealProjectDirectory(QUuid id)
{
    const std::optional<qsizetype> index = indexOf(id);
    if (!index) {
        co_return;
    }
    const QUrl directory = m_projects.at(*index).directoryURL;
    const std::shared_ptr<ProjectDirectoryRevealing> revealer = m_directoryRevealer;
    const ProjectDirectoryRevealOutcome outcome = co_await revealer->reveal(directory);
    switch (outcome) {
    case ProjectDirectoryRevealOutcome::Shown:
        break;
    case ProjectDirectoryRevealOutcome::Missing:
        setLifecycleErrorMessage(qtTrId("project.folder.error.unavailable"));
        break;
    case ProjectDirectoryRevealOutcome::NotOpened:
        setLifecycleErrorMessage(qtTrId("project.folder.error.notOpened"));
        break;
    }
}

// ---- Environment definitions

QCoro::Task<void> ProjectsViewModel::loadCustomEnvironmentDefinitions(QList<Project> projects)
{
    const std::shared_ptr<core::EnvironmentDefinitionStorage> storage
        = m_environmentDefinitionStorage;
    const QList<core::EnvironmentDefinition> stored = co_await storage->loadDefinitions();
    QList<core::EnvironmentDefinition> merged = stored;
    for (const Project &project : std::as_const(projects)) {
        if (project.customEnvironmentDefinition) {
            merged.append(*project.customEnvironmentDefinition);
        }
    }
    const QList<core::EnvironmentDefinition> unique = core::uniqueDefinitions(merged);
    if (unique != stored) {
        co_await storage->saveDefinitions(unique);
    }
    setCustomEnvironmentDefinitions(unique);
}

QCoro::Task<void> ProjectsViewModel::saveCustomEnvironmentDefinition(
    std::optional<core::EnvironmentDefinition> definition)
{
    if (!definition) {
        co_return;
    }
    QList<core::EnvironmentDefinition> list = m_customEnvironmentDefinitions;
    list.append(*definition);
    list = core::uniqueDefinitions(list);
    const std::shared_ptr<core::EnvironmentDefinitionStorage> storage
        = m_environmentDefinitionStorage;
    co_await storage->saveDefinitions(list);
    // Definitions saved by another call during the wait stay listed.
    QList<core::EnvironmentDefinition> current = m_customEnvironmentDefinitions;
    current.append(list);
    setCustomEnvironmentDefinitions(core::uniqueDefinitions(current));
}

QCoro::Task<core::EnvironmentDefinition>
ProjectsViewModel::createEnvironment(core::EnvironmentBuildDraft draft)
{
    const core::EnvironmentDefinitionBuilder builder(
        std::make_shared<const core::BuiltInComponentCatalog>());
    core::EnvironmentDefinition definition = builder.build(draft);
    const core::BuiltInEnvironmentDefinitionCatalog builtIn;
    for (const core::EnvironmentDefinition &candidate : builtIn.definitions()) {
        if (sameComponents(candidate, definition)) {
            definition = candidate;
            break;
        }
    }
    if (definition.id.startsWith(QLatin1String("custom-"))) {
        co_await saveCustomEnvironmentDefinition(definition);
    }
    const std::shared_ptr<EnvironmentPreparationServing> preparation
        = m_environmentPreparationService;
    co_await preparation->prepare(definition);
    refreshReadyMadeEnvironments();
    co_return definition;
}

void ProjectsViewModel::refreshReadyMadeEnvironments()
{
    QHash<QString, core::StoredEnvironmentManifest> manifests;
    for (const core::StoredEnvironmentManifest &manifest : m_storedEnvironmentCatalog.manifests()) {
        if (!manifests.contains(manifest.definition.id)) {
            manifests.insert(manifest.definition.id, manifest);
        }
    }
    QList<core::Environment> ready;
    for (const core::Environment &environment : std::as_const(m_availableEnvironments)) {
        const auto manifest = manifests.constFind(environment.id);
        if (manifest != manifests.cend()
            && RuntimeEnvironmentImage::make(environment,
                                             manifest->definition,
                                             *manifest,
                                             m_storedEnvironmentCatalog.runtimePaths)
                   .isCreated()) {
            ready.append(environment);
        }
    }
    setReadyMadeEnvironments(std::move(ready));
}

bool ProjectsViewModel::usesDatabase(
    const QString &environmentID,
    const std::optional<core::EnvironmentDefinition> &definition) const
{
    if (definition) {
        const core::BuiltInComponentCatalog catalog;
        for (const core::EnvironmentComponentSelection &selection : definition->components) {
            const std::optional<core::ComponentDefinition> component
                = catalog.component(selection.componentID);
            if (component && component->kind == core::EnvironmentService::Kind::Database) {
                return true;
            }
        }
        return false;
    }
    for (const core::Environment &environment : m_availableEnvironments) {
        if (environment.id == environmentID) {
            for (const core::EnvironmentService &service : environment.services) {
                if (service.kind == core::EnvironmentService::Kind::Database) {
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

// ---- Helpers

QCoro::Task<void> ProjectsViewModel::saveProjectsIgnoringFailure()
{
    const QList<Project> list = m_projects;
    const std::shared_ptr<core::ProjectStorage> storage = m_storage;
    try {
        co_await storage->saveProjects(list);
    } catch (const std::exception &) {
        // The list in memory stays; the next save writes it.
    }
}

QCoro::Task<void> ProjectsViewModel::saveAgainIfChangedSince(QList<Project> saved)
{
    if (m_projects != saved) {
        co_await saveProjectsIgnoringFailure();
    }
}

std::shared_ptr<runtime::DevelopmentRuntime>
ProjectsViewModel::runtimeFor(const Project &project) const
{
    return m_runtimeRouter->runtime(
        project.runtimeID.value_or(DevelopmentRuntimeID::tavolenRuntime()));
}

std::shared_ptr<runtime::DevelopmentRuntime> ProjectsViewModel::builtInRuntime() const
{
    return m_runtimeRouter->runtime(DevelopmentRuntimeID::tavolenRuntime());
}

std::optional<qsizetype> ProjectsViewModel::indexOf(const QUuid &id) const
{
    for (qsizetype index = 0; index < m_projects.size(); ++index) {
        if (m_projects.at(index).id == id) {
            return index;
        }
    }
    return std::nullopt;
}

QDateTime ProjectsViewModel::now() const
{
    return m_now();
}

// ---- Observable state: an equal value is stored without notifying.

namespace {

template<typename T>
bool store(T &member, T value)
{
    if (member == value) {
        member = std::move(value);
        return false;
    }
    member = std::move(value);
    return true;
}

} // namespace

void ProjectsViewModel::setProjects(QList<Project> projects)
{
    if (store(m_projects, std::move(projects))) {
        emit projectsChanged();
    }
}

void ProjectsViewModel::replaceProject(const Project &project)
{
    const std::optional<qsizetype> index = indexOf(project.id);
    if (!index) {
        return;
    }
    QList<Project> projects = m_projects;
    projects[*index] = project;
    setProjects(std::move(projects));
}

void ProjectsViewModel::setProjectResourceUsage(ProjectResourceUsageTable usage)
{
    if (store(m_projectResourceUsage, std::move(usage))) {
        emit projectResourceUsageChanged();
    }
}

void ProjectsViewModel::setLifecycleErrorMessage(std::optional<QString> message)
{
    if (store(m_lifecycleErrorMessage, std::move(message))) {
        emit lifecycleErrorMessageChanged();
    }
}

void ProjectsViewModel::setCertificateTrustMessage(std::optional<QString> message)
{
    if (store(m_certificateTrustMessage, std::move(message))) {
        emit certificateTrustMessageChanged();
    }
}

void ProjectsViewModel::setRuntimeStatus(std::optional<DevelopmentRuntimeStatus> status)
{
    if (store(m_runtimeStatus, std::move(status))) {
        emit runtimeStatusChanged();
    }
}

void ProjectsViewModel::setIsRefreshing(bool refreshing)
{
    if (store(m_isRefreshing, refreshing)) {
        emit isRefreshingChanged();
    }
}

void ProjectsViewModel::setAvailableEnvironments(QList<core::Environment> environments)
{
    if (store(m_availableEnvironments, std::move(environments))) {
        emit availableEnvironmentsChanged();
    }
}

void ProjectsViewModel::setReadyMadeEnvironments(QList<core::Environment> environments)
{
    if (store(m_readyMadeEnvironments, std::move(environments))) {
        emit readyMadeEnvironmentsChanged();
    }
}

void ProjectsViewModel::setCustomEnvironmentDefinitions(
    QList<core::EnvironmentDefinition> definitions)
{
    if (store(m_customEnvironmentDefinitions, std::move(definitions))) {
        emit customEnvironmentDefinitionsChanged();
    }
    QList<core::Environment> available = m_builtInEnvironments;
    const core::BuiltInComponentCatalog catalog;
    for (const core::EnvironmentDefinition &definition :
         std::as_const(m_customEnvironmentDefinitions)) {
        if (std::optional<core::Environment> environment = definition.makeEnvironment(catalog)) {
            available.append(std::move(*environment));
        }
    }
    setAvailableEnvironments(std::move(available));
    refreshReadyMadeEnvironments();
}

void ProjectsViewModel::setLocalLifecycleProjectIDs(QSet<QUuid> ids)
{
    if (store(m_localLifecycleProjectIDs, std::move(ids))) {
        emit localLifecycleProjectIDsChanged();
    }
}

} // namespace tavolen::app
