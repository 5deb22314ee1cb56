#pragma once

#include "app/ApplicationLogging.h"
#include "app/DevelopmentRuntimeRouting.h"
#include "app/EnvironmentPreparationServing.h"
#include "app/ProjectCertificateTrustManaging.h"
#include "app/ProjectCreationInput.h"
#include "app/ProjectCreationService.h"
#include "app/ProjectDirectoryAccessing.h"
#include "app/ProjectDirectoryRevealing.h"
#include "app/ProjectDomainMappingManaging.h"
#include "app/ProjectEditing.h"
#include "app/ProjectEnvironmentChoices.h"
#include "app/ProjectLifecycle.h"
#include "app/ProjectList.h"
#include "app/ProjectPortAllocating.h"
#include "app/ProjectRefusal.h"
#include "app/ProjectSettingsInput.h"
#include "app/ProjectWorkspaceGenerator.h"
#include "core/EnvironmentCatalog.h"
#include "core/Project.h"
#include "core/ProjectStorage.h"
#include "core/TavolenRuntimePaths.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tavolen::app {

// The one object every project screen drives: the stored projects with their states (a
// ProjectList), starting, stopping and refreshing them through their runtime (a
// ProjectLifecycle), creating, editing and removing them (a ProjectEditing), and the environments
// the project sheets offer (a ProjectEnvironmentChoices). Lives on the main thread; every
// operation is a coroutine that runs there between its waits, so operations interleave only at
// their waits. The application keeps one for the whole process, shared by every projects page,
// and destroys it only after the event loop has ended.
class ProjectsViewModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<tavolen::core::Project> projects READ projects NOTIFY projectsChanged)
    Q_PROPERTY(tavolen::app::ProjectResourceUsageTable projectResourceUsage READ
                   projectResourceUsage NOTIFY projectResourceUsageChanged)
    Q_PROPERTY(std::optional<QString> lifecycleErrorMessage READ lifecycleErrorMessage NOTIFY
                   lifecycleErrorMessageChanged)
    Q_PROPERTY(std::optional<QString> certificateTrustMessage READ certificateTrustMessage NOTIFY
                   certificateTrustMessageChanged)
    Q_PROPERTY(std::optional<tavolen::core::DevelopmentRuntimeStatus> runtimeStatus READ
                   runtimeStatus NOTIFY runtimeStatusChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
    Q_PROPERTY(QList<tavolen::core::Environment> availableEnvironments READ availableEnvironments
                   NOTIFY availableEnvironmentsChanged)
    Q_PROPERTY(QList<tavolen::core::Environment> readyMadeEnvironments READ readyMadeEnvironments
                   NOTIFY readyMadeEnvironmentsChanged)
    Q_PROPERTY(QList<tavolen::core::EnvironmentDefinition> customEnvironmentDefinitions READ
                   customEnvironmentDefinitions NOTIFY customEnvironmentDefinitionsChanged)
    Q_PROPERTY(QSet<QUuid> localLifecycleProjectIDs READ localLifecycleProjectIDs NOTIFY
                   localLifecycleProjectIDsChanged)

public:
    using Error = ProjectRefusal;
    using ProjectAddressUnavailableError = app::ProjectAddressUnavailableError;

    // What the view model works with. Either `runtimeRouter` or `developmentRuntime` must be
    // given (the router wins); without a creation service, one over the catalog and the
    // workspace generator serves; the logger is accepted and not kept.
    struct Collaborators
    {
        std::shared_ptr<const core::EnvironmentCatalog> environmentCatalog;
        std::shared_ptr<runtime::DevelopmentRuntime> developmentRuntime;
        std::shared_ptr<const DevelopmentRuntimeRouting> runtimeRouter;
        std::shared_ptr<const ProjectCreationService> creationService;
        std::shared_ptr<core::ProjectStorage> storage;
        std::shared_ptr<const core::ProjectDirectoryBookmarkManaging> bookmarkManager;
        std::shared_ptr<ApplicationLogging> logger;
        std::shared_ptr<const ProjectPortAllocating> portAllocator;
        std::shared_ptr<const ProjectPortAllocating> httpsPortAllocator;
        std::shared_ptr<const ProjectPortAllocating> databasePortAllocator;
        std::shared_ptr<ProjectPortAvailabilityChecking> portAvailabilityChecker;
        std::shared_ptr<const ProjectWorkspaceGenerator> workspaceGenerator;
        std::shared_ptr<ProjectDirectoryRevealing> directoryRevealer;
        std::shared_ptr<ProjectCertificateTrustManaging> certificateTrustManager;
        std::shared_ptr<ProjectDomainMappingManaging> domainMappingManager;
        // Shared with every other model that stores custom definitions.
        std::shared_ptr<SerialEnvironmentDefinitionStorage> environmentDefinitionStorage;
        std::shared_ptr<EnvironmentPreparationServing> environmentPreparationService;
        core::TavolenRuntimePaths runtimePaths;
        // Access to project folders; by default path tokens, which need none.
        std::shared_ptr<ProjectDirectoryAccessing> directoryAccess;
        // The current date and time; by default the system clock, in UTC.
        std::function<QDateTime()> now;
        // The pause between two refreshes while a projects page is shown.
        std::chrono::milliseconds refreshInterval{5000};
    };

    // Touches no file, service or network.
    explicit ProjectsViewModel(Collaborators collaborators, QObject *parent = nullptr);
    ~ProjectsViewModel() override;

    ProjectsViewModel(const ProjectsViewModel &) = delete;
    ProjectsViewModel &operator=(const ProjectsViewModel &) = delete;

    [[nodiscard]] const QList<core::Project> &projects() const { return m_list.projects(); }
    [[nodiscard]] const ProjectResourceUsageTable &projectResourceUsage() const
    {
        return m_list.resourceUsage();
    }
    [[nodiscard]] const std::optional<QString> &lifecycleErrorMessage() const
    {
        return m_lifecycle.lifecycleErrorMessage();
    }
    [[nodiscard]] const std::optional<QString> &certificateTrustMessage() const
    {
        return m_lifecycle.certificateTrustMessage();
    }
    [[nodiscard]] const std::optional<core::DevelopmentRuntimeStatus> &runtimeStatus() const
    {
        return m_lifecycle.runtimeStatus();
    }
    [[nodiscard]] bool isRefreshing() const { return m_lifecycle.isRefreshing(); }
    [[nodiscard]] const QList<core::Environment> &availableEnvironments() const
    {
        return m_environments.available();
    }
    [[nodiscard]] const QList<core::Environment> &readyMadeEnvironments() const
    {
        return m_environments.readyMade();
    }
    [[nodiscard]] const QList<core::EnvironmentDefinition> &customEnvironmentDefinitions() const
    {
        return m_environments.customDefinitions();
    }
    [[nodiscard]] const QSet<QUuid> &localLifecycleProjectIDs() const
    {
        return m_list.busyProjectIDs();
    }

    // A projects page is shown. The first page to attach loads the projects (until a load has
    // succeeded) and refreshes every refresh interval until the last page detaches.
    void attachPage();
    void detachPage();

    // The application is ending and no event loop will run again: the page task stops at once
    // when it sleeps between refreshes, and the operations under way go on to no further wait
    // once the one they are in ends (see ProjectLifecycle::close). Call it before the runtimes'
    // transports close, so that what their failed requests resume finds it closed. Destroying
    // the view model closes it.
    void close();

    // Loads, normalises and publishes the stored projects, then refreshes and restarts the
    // projects that should run. A call while a load runs joins it. Throws the storage's errors.
    QCoro::Task<void> loadProjects();
    // Starts, one after another, each project that should run and does not.
    QCoro::Task<void> restoreDesiredRunningProjects();
    // The project's index, unless it is missing, busy, starting or stopping.
    [[nodiscard]] std::optional<qsizetype> actionableProjectIndex(const QUuid &id) const;
    void dismissLifecycleError();
    void dismissCertificateTrustMessage();

    // Failures end in the project's state and in lifecycleErrorMessage; never thrown.
    QCoro::Task<void> startProject(QUuid id);
    QCoro::Task<void> stopProject(QUuid id);

    // Asks the runtime for its status and, when it is ready, for the state and usage of every
    // project no operation is handling. Never throws; a call while one runs returns at once.
    QCoro::Task<void> refreshRuntimeAndProjectStates();
    // The same at the user's request ("Try Again" on an unavailable runtime): the status query
    // may ask the user again for what an earlier one was declined.
    QCoro::Task<void> retryRuntime();
    // With a status, it stands for every project's runtime; without, each runtime is asked.
    QCoro::Task<void>
    refreshProjectStates(std::optional<core::DevelopmentRuntimeStatus> runtimeStatus);

    // Validates the input, bookmarks the folder, allocates the ports, prepares the folder and
    // stores the new project last in the list. Throws Error for a refused input, or the failing
    // step's error; a project whose own save succeeded stays even when saving its custom
    // definition then fails (that failure is thrown).
    QCoro::Task<void> createProject(ProjectCreationInput input);
    // Applies a project's new name, domain, environment and network sharing; a running project
    // whose environment, domain or sharing changes is stopped, saved and started again. Throws
    // Error for a refused input, or the failing step's error, with the old record (and entry
    // page) back.
    QCoro::Task<void> updateProjectSettings(QUuid id, ProjectSettingsInput input);

    // Removes a stopped or failed project: its hosts line, its runtime resources, its record.
    // The folder stays. Throws Error (ProjectNotFound, ProjectMustBeStopped) or the failing
    // step's error.
    QCoro::Task<void> removeProject(QUuid id);
    // Shows the project's folder; a missing folder sets lifecycleErrorMessage.
    QCoro::Task<void> revealProjectDirectory(QUuid id);

    // Builds a definition from the draft (a built-in one when it matches one exactly), stores it
    // when it is custom and prepares it. Throws the builder's, the storage's or the
    // preparation's error.
    QCoro::Task<core::EnvironmentDefinition> createEnvironment(core::EnvironmentBuildDraft draft);
    // The stored custom definitions merged with those the projects carry. Throws the storage's
    // errors, with the lists unchanged.
    QCoro::Task<void> loadCustomEnvironmentDefinitions(QList<core::Project> projects);
    // Adds a custom definition unless one with its identifier is there; writes the file always.
    QCoro::Task<void>
    saveCustomEnvironmentDefinition(std::optional<core::EnvironmentDefinition> definition);
    // The available environments whose stored package holds every disk image they need.
    void refreshReadyMadeEnvironments();
    [[nodiscard]] bool
    usesDatabase(const QString &environmentID,
                 const std::optional<core::EnvironmentDefinition> &definition) const;

signals:
    void projectsChanged();
    void projectResourceUsageChanged();
    void lifecycleErrorMessageChanged();
    void certificateTrustMessageChanged();
    void runtimeStatusChanged();
    void isRefreshingChanged();
    void availableEnvironmentsChanged();
    void readyMadeEnvironmentsChanged();
    void customEnvironmentDefinitionsChanged();
    void localLifecycleProjectIDsChanged();

private:
    struct RunningLoad;
    struct Completed
    {
        Collaborators collaborators;
    };

    // Fills in the collaborators that have defaults.
    [[nodiscard]] static Completed completed(Collaborators collaborators);
    ProjectsViewModel(const Completed &completed, QObject *parent);
    void forwardChanges();

    QCoro::Task<void> performLoad();
    QCoro::Task<void> runPageTask(std::stop_token stop);

    std::chrono::milliseconds m_refreshInterval;
    ProjectList m_list;
    ProjectEnvironmentChoices m_environments;
    ProjectLifecycle m_lifecycle;
    ProjectEditing m_editing;

    std::shared_ptr<RunningLoad> m_runningLoad;
    bool m_hasLoaded = false;
    int m_attachedPages = 0;
    std::stop_source m_pageTask{std::nostopstate};
};

} // namespace tavolen::app
