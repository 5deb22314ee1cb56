/*
 * Implements the view model by passing each request to one of four members: the project list, the
 * environment choices, the lifecycle and the editing. completed() fills in default collaborators
 * before any member is built, and the private constructor then hands every member the same
 * filled-in set. Attached pages are counted, and the first one to attach starts a single coroutine
 * that loads the projects once and then refreshes on a timer until the last page detaches.
 * Concurrent loads share one RunningLoad, so the storage is read only once and every caller sees
 * the same outcome.
 */
#include "app/ProjectsViewModel.h"

#include "runtime/Cancellation.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <stdexcept>
#include <utility>

namespace tavolen::app {

// A load in progress, which a second load joins: its end, and its failure if it failed.
struct ProjectsViewModel::RunningLoad
{
    // Callers that join a running load await this promise's future, which is finished only after
    // performLoad has ended, whether it succeeded or failed.
    QPromise<void> finished;
    // The load's exception, rethrown both to the caller that started the load and to every caller
    // that joined it.
    std::exception_ptr failure;
};

ProjectsViewModel::Completed ProjectsViewModel::completed(Collaborators collaborators)
{
    // A given router wins, and the development runtime is ignored. The runtime is used only when
    // there is no router, and then it is wrapped in a router that always returns it.
    if (!collaborators.runtimeRouter) {
        if (!collaborators.developmentRuntime) {
            throw std::invalid_argument("ProjectsViewModel needs a runtime router or a runtime");
        }
        collaborators.runtimeRouter = std::make_shared<FixedDevelopmentRuntimeRouter>(
            std::move(collaborators.developmentRuntime));
    }
    // The default generator is filled in before the creation service, so a default creation
    // service gets this same generator.
    if (!collaborators.workspaceGenerator) {
        collaborators.workspaceGenerator = std::make_shared<const ProjectWorkspaceGenerator>();
    }
    if (!collaborators.creationService) {
        collaborators.creationService = std::make_shared<const ProjectCreationService>(
            collaborators.environmentCatalog, collaborators.workspaceGenerator);
    }
    if (!collaborators.directoryAccess) {
        collaborators.directoryAccess = std::make_shared<PathTokenProjectDirectoryAccess>();
    }
    if (!collaborators.now) {
        collaborators.now = [] { return QDateTime::currentDateTimeUtc(); };
    }
    return Completed{std::move(collaborators)};
}

// Delegates so that the defaults are in place before the member initialisers read them from the
// single Completed value.
ProjectsViewModel::ProjectsViewModel(Collaborators collaborators, QObject *parent)
    : ProjectsViewModel(completed(std::move(collaborators)), parent)
{}

// Members are built in their declared order: m_list and m_environments exist before m_lifecycle
// and m_editing take references to them.
ProjectsViewModel::ProjectsViewModel(const Completed &completed, QObject *parent)
    : QObject(parent)
    , m_refreshInterval(completed.collaborators.refreshInterval)
    , m_list(completed.collaborators.storage, completed.collaborators.bookmarkManager)
    , m_environments(*completed.collaborators.environmentCatalog,
                     completed.collaborators.environmentDefinitionStorage,
                     completed.collaborators.environmentPreparationService,
                     completed.collaborators.runtimePaths)
    , m_lifecycle(m_list,
                  ProjectLifecycle::Collaborators{
                      completed.collaborators.runtimeRouter,
                      completed.collaborators.certificateTrustManager,
                      completed.collaborators.domainMappingManager,
                      completed.collaborators.directoryAccess,
                      completed.collaborators.now,
                  })
    , m_editing(m_list,
                m_environments,
                m_lifecycle,
                ProjectEditing::Collaborators{
                    completed.collaborators.bookmarkManager,
                    completed.collaborators.portAllocator,
                    completed.collaborators.httpsPortAllocator,
                    completed.collaborators.databasePortAllocator,
                    completed.collaborators.workspaceGenerator,
                    completed.collaborators.creationService,
                    completed.collaborators.directoryRevealer,
                    completed.collaborators.domainMappingManager,
                    completed.collaborators.directoryAccess,
                    completed.collaborators.now,
                })
{
    // Re-emits the members' change signals as this object's own, so the properties' NOTIFY signals
    // fire.
    forwardChanges();
}

void ProjectsViewModel::forwardChanges()
{
    connect(&m_list, &ProjectList::projectsChanged, this, &ProjectsViewModel::projectsChanged);
    connect(&m_list,
            &ProjectList::resourceUsageChanged,
            this,
            &ProjectsViewModel::projectResourceUsageChanged);
    connect(&m_list,
            &ProjectList::busyProjectIDsChanged,
            this,
            &ProjectsViewModel::localLifecycleProjectIDsChanged);
    connect(&m_lifecycle,
            &ProjectLifecycle::lifecycleErrorMessageChanged,
            this,
            &ProjectsViewModel::lifecycleErrorMessageChanged);
    connect(&m_lifecycle,
            &ProjectLifecycle::certificateTrustMessageChanged,
            this,
            &ProjectsViewModel::certificateTrustMessageChanged);
    connect(&m_lifecycle,
            &ProjectLifecycle::runtimeStatusChanged,
            this,
            &ProjectsViewModel::runtimeStatusChanged);
    connect(&m_lifecycle,
            &ProjectLifecycle::isRefreshingChanged,
            this,
            &ProjectsViewModel::isRefreshingChanged);
    connect(&m_environments,
            &ProjectEnvironmentChoices::availableChanged,
            this,
            &ProjectsViewModel::availableEnvironmentsChanged);
    connect(&m_environments,
            &ProjectEnvironmentChoices::readyMadeChanged,
            this,
            &ProjectsViewModel::readyMadeEnvironmentsChanged);
    connect(&m_environments,
            &ProjectEnvironmentChoices::customDefinitionsChanged,
            this,
            &ProjectsViewModel::customEnvironmentDefinitionsChanged);
}

ProjectsViewModel::~ProjectsViewModel()
{
    // Closing here stops the page task and the lifecycle before the members it uses are destroyed.
    close();
}

void ProjectsViewModel::close()
{
    m_lifecycle.close();
    // stop_possible is false while m_pageTask still holds no stop state, which is the case until a
    // page has attached.
    if (m_pageTask.stop_possible()) {
        m_pageTask.request_stop();
    }
}

// ---- Pages

void ProjectsViewModel::attachPage()
{
    // Only the change from zero to one page starts a task. For example, with two pages attached
    // the count is 2 and one task runs.
    ++m_attachedPages;
    if (m_attachedPages > 1) {
        return;
    }
    // A new stop source, so that a stop requested by an earlier detach cannot end this new task;
    // the earlier task keeps its own stopped token.
    m_pageTask = std::stop_source();
    runPageTask(m_pageTask.get_token());
}

void ProjectsViewModel::detachPage()
{
    // A detach without a matching attach is ignored, so the count never goes below zero.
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
    // destructor stops it; a stop during a pause ends the task inside the request).
    try {
        // Skipped once a load has set m_hasLoaded. A load that failed before that point is tried
        // again the next time a page attaches first.
        if (!m_hasLoaded) {
            try {
                co_await loadProjects();
            } catch (...) {
                // The page shows what the view model holds; the refreshes still run.
            }
        }
        // The stop is checked before each pause; a stop during the pause makes sleepUntil throw,
        // and the outer catch ends the task.
        while (!stop.stop_requested()) {
            co_await runtime::sleepUntil(std::chrono::steady_clock::now() + m_refreshInterval,
                                         stop);
            co_await refreshRuntimeAndProjectStates();
        }
    } catch (...) {
        // Stopped during a pause.
    }
}

// ---- Loading

QCoro::Task<void> ProjectsViewModel::loadProjects()
{
    // The shared pointer is copied, so the RunningLoad stays alive after the caller that started
    // the load resets m_runningLoad.
    if (const std::shared_ptr<RunningLoad> running = m_runningLoad) {
        QFuture<void> finished = running->finished.future();
        co_await finished;
        if (running->failure) {
            std::rethrow_exception(running->failure);
        }
        co_return;
    }
    auto running = std::make_shared<RunningLoad>();
    // The promise is started before it is published, so a joiner's future is already running when
    // it awaits it.
    running->finished.start();
    m_runningLoad = running;
    try {
        co_await performLoad();
    } catch (...) {
        running->failure = std::current_exception();
    }
    // The load is cleared before joiners are woken, so a call made after that starts a fresh load
    // instead of joining one that has ended.
    m_runningLoad.reset();
    running->finished.finish();
    if (running->failure) {
        std::rethrow_exception(running->failure);
    }
}

QCoro::Task<void> ProjectsViewModel::performLoad()
{
    // The order matters: the list is loaded first, then the custom definitions the loaded projects
    // carry, then the states are refreshed, and only then are the projects restarted.
    const QList<core::Project> loaded = co_await m_list.load();
    co_await m_environments.loadCustomDefinitions(loaded);
    // Set before the refresh and the restore, so an exception from either of them does not make
    // the next attached page load again.
    m_hasLoaded = true;
    co_await refreshRuntimeAndProjectStates();
    co_await restoreDesiredRunningProjects();
}

QCoro::Task<void> ProjectsViewModel::restoreDesiredRunningProjects()
{
    co_await m_lifecycle.restoreDesiredRunningProjects();
}

std::optional<qsizetype> ProjectsViewModel::actionableProjectIndex(const QUuid &id) const
{
    return m_list.actionableIndex(id);
}

void ProjectsViewModel::dismissLifecycleError()
{
    m_lifecycle.setLifecycleErrorMessage(std::nullopt);
}

void ProjectsViewModel::dismissCertificateTrustMessage()
{
    m_lifecycle.setCertificateTrustMessage(std::nullopt);
}

// ---- Start, stop and refresh

QCoro::Task<void> ProjectsViewModel::startProject(QUuid id)
{
    // Counts as a user action, unlike the automatic inquiry a periodic refresh uses.
    co_await m_lifecycle.start(id, runtime::StatusInquiry::UserAction);
}

QCoro::Task<void> ProjectsViewModel::stopProject(QUuid id)
{
    co_await m_lifecycle.stop(id);
}

QCoro::Task<void> ProjectsViewModel::refreshRuntimeAndProjectStates()
{
    co_await m_lifecycle.refresh(runtime::StatusInquiry::Automatic);
}

QCoro::Task<void> ProjectsViewModel::retryRuntime()
{
    // The same refresh as refreshRuntimeAndProjectStates, but sent as a user action rather than an
    // automatic inquiry.
    co_await m_lifecycle.refresh(runtime::StatusInquiry::UserAction);
}

QCoro::Task<void>
ProjectsViewModel::refreshProjectStates(std::optional<core::DevelopmentRuntimeStatus> runtimeStatus)
{
    co_await m_lifecycle.refreshProjectStates(std::move(runtimeStatus));
}

// ---- Editing

QCoro::Task<void> ProjectsViewModel::createProject(ProjectCreationInput input)
{
    co_await m_editing.create(std::move(input));
}

QCoro::Task<void> ProjectsViewModel::updateProjectSettings(QUuid id, ProjectSettingsInput input)
{
    co_await m_editing.updateSettings(id, std::move(input));
}

QCoro::Task<void> ProjectsViewModel::removeProject(QUuid id)
{
    co_await m_editing.remove(id);
}

QCoro::Task<void> ProjectsViewModel::revealProjectDirectory(QUuid id)
{
    co_await m_editing.reveal(id);
}

// ---- Environments

QCoro::Task<core::EnvironmentDefinition>
ProjectsViewModel::createEnvironment(core::EnvironmentBuildDraft draft)
{
    // The environment definition that m_environments.create returns is passed on unchanged, as are
    // its exceptions.
    co_return co_await m_environments.create(std::move(draft));
}

QCoro::Task<void> ProjectsViewModel::loadCustomEnvironmentDefinitions(QList<core::Project> projects)
{
    co_await m_environments.loadCustomDefinitions(std::move(projects));
}

QCoro::Task<void> ProjectsViewModel::saveCustomEnvironmentDefinition(
    std::optional<core::EnvironmentDefinition> definition)
{
    co_await m_environments.saveCustomDefinition(std::move(definition));
}

void ProjectsViewModel::refreshReadyMadeEnvironments()
{
    m_environments.refreshReadyMade();
}

bool ProjectsViewModel::usesDatabase(
    const QString &environmentID,
    const std::optional<core::EnvironmentDefinition> &definition) const
{
    return m_environments.usesDatabase(environmentID, definition);
}

} // namespace tavolen::app
