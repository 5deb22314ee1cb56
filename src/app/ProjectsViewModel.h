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
#include "app/ProjectPortAllocating.h"
#include "app/ProjectSettingsInput.h"
#include "app/ProjectWorkspaceGenerator.h"
#include "core/EnvironmentCatalog.h"
#include "core/Error.h"
#include "core/Project.h"
#include "core/ProjectStorage.h"
#include "core/StoredEnvironmentCatalog.h"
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
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tavolen::app {

// The last resource usage reported for each project, by project id.
using ProjectResourceUsageTable = QHash<QUuid, core::ProjectRuntimeResourceUsage>;

// The one object every project screen drives: the stored projects with their states, starting,
// stopping and refreshing them through their runtime, creating, editing and removing them, and
// the environments the project sheets offer. Lives on the main thread; every operation is a
// coroutine that runs there between its waits, so operations interleave only at their waits.
// The application keeps one for the whole process, shared by every projects page, and destroys
// it only after the event loop has ended.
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
    // The view model's own refusals. They carry no text for the user: the sheets map each case
    // to a text of their own.
    class Error : public core::Error
    {
    public:
        enum class Case {
            EmptyName,
            EmptyDomain,
            InvalidDomain,
            DuplicateDirectory,
            DuplicateDomain,
            InvalidEnvironment,
            ProjectNotFound,
            ProjectBusy,
            ProjectMustBeStopped,
            PortUnavailable,
        };

        explicit Error(Case kind);

        [[nodiscard]] Case kind() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b) noexcept
        {
            return a.m_case == b.m_case;
        }

    private:
        Case m_case;
    };

    // The built-in runtime reported no address for a project it has just started, so its local
    // domain cannot be mapped.
    class ProjectAddressUnavailableError : public core::Error
    {
    public:
        ProjectAddressUnavailableError();
    };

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
        std::shared_ptr<core::EnvironmentDefinitionStorage> environmentDefinitionStorage;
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

    [[nodiscard]] const QList<core::Project> &projects() const { return m_projects; }
    [[nodiscard]] const ProjectResourceUsageTable &projectResourceUsage() const
    {
        return m_projectResourceUsage;
    }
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
    [[nodiscard]] const QList<core::Environment> &availableEnvironments() const
    {
        return m_availableEnvironments;
    }
    [[nodiscard]] const QList<core::Environment> &readyMadeEnvironments() const
    {
        return m_readyMadeEnvironments;
    }
    [[nodiscard]] const QList<core::EnvironmentDefinition> &customEnvironmentDefinitions() const
    {
        return m_customEnvironmentDefinitions;
    }
    [[nodiscard]] const QSet<QUuid> &localLifecycleProjectIDs() const
    {
        return m_localLifecycleProjectIDs;
    }

    // A projects page is shown. The first page to attach loads the projects (until a load has
    // succeeded) and refreshes every refresh interval until the last page detaches.
    void attachPage();
    void detachPage();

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
    class BusyMark;
    class CreationReservation;
    struct RunningLoad;
    using Operation = std::function<QCoro::Task<void>()>;

    QCoro::Task<void> performLoad();
    QCoro::Task<void> runPageTask(std::stop_token stop);
    QCoro::Task<void> startProject(QUuid id, runtime::StatusInquiry inquiry);
    QCoro::Task<void> refresh(runtime::StatusInquiry inquiry);
    QCoro::Task<void> start(core::Project project,
                            std::shared_ptr<runtime::DevelopmentRuntime> runtime);
    // Asks the runtime for the project's address and maps its local domain to it; throws
    // ProjectAddressUnavailableError without an address, or the mapping's error, and then
    // counts the project among those the refresh does not map again.
    QCoro::Task<QString> mapDomain(core::Project project,
                                   std::shared_ptr<runtime::DevelopmentRuntime> runtime);
    QCoro::Task<void> stopOperation(core::Project project,
                                    std::shared_ptr<runtime::DevelopmentRuntime> runtime);
    QCoro::Task<void> performLifecycleAction(core::Project project, Operation operation);
    // Saves the whole current list; a failure is dropped.
    QCoro::Task<void> saveProjectsIgnoringFailure();
    // Saves the current list again when it differs from `saved`, the list a save that has just
    // succeeded wrote: an operation that ran during that save may have written an older list.
    QCoro::Task<void> saveAgainIfChangedSince(QList<core::Project> saved);
    using ProjectEdit = std::function<core::Project(core::Project)>;

    // Applies the edit to the project's record as it is now, rewriting its entry page when a
    // previous environment is given, and saves; puts everything back when the save fails.
    QCoro::Task<void> persistSettings(QUuid id,
                                      ProjectEdit edit,
                                      std::optional<core::Environment> previousEnvironment,
                                      core::Environment newEnvironment);
    QCoro::Task<void> startAfterSettingsSave(core::Project project);
    // The environment of an identifier and an optional custom definition, as the sheets chose
    // them; none when it does not resolve or the runtime cannot run it.
    [[nodiscard]] std::optional<core::Environment>
    resolveEnvironment(const QString &environmentID,
                       const std::optional<core::EnvironmentDefinition> &definition) const;
    QCoro::Task<void> refreshProject(core::Project snapshot,
                                     std::optional<core::DevelopmentRuntimeStatus> status,
                                     bool *changed);

    [[nodiscard]] std::shared_ptr<runtime::DevelopmentRuntime>
    runtimeFor(const core::Project &project) const;
    [[nodiscard]] std::shared_ptr<runtime::DevelopmentRuntime> builtInRuntime() const;
    [[nodiscard]] std::optional<qsizetype> indexOf(const QUuid &id) const;
    // The listed projects followed by those whose creation is still saving.
    [[nodiscard]] QList<core::Project> projectsWithCreations() const;
    [[nodiscard]] QDateTime now() const;

    void setProjects(QList<core::Project> projects);
    // Replaces the record with the same id, if it is still there.
    void replaceProject(const core::Project &project);
    void setProjectResourceUsage(ProjectResourceUsageTable usage);
    void setLifecycleErrorMessage(std::optional<QString> message);
    void setCertificateTrustMessage(std::optional<QString> message);
    void setRuntimeStatus(std::optional<core::DevelopmentRuntimeStatus> status);
    void setIsRefreshing(bool refreshing);
    void setAvailableEnvironments(QList<core::Environment> environments);
    void setReadyMadeEnvironments(QList<core::Environment> environments);
    // Sets the definitions and rebuilds the available and ready-made lists from them.
    void setCustomEnvironmentDefinitions(QList<core::EnvironmentDefinition> definitions);
    void setLocalLifecycleProjectIDs(QSet<QUuid> ids);

    std::shared_ptr<core::ProjectStorage> m_storage;
    std::shared_ptr<const core::ProjectDirectoryBookmarkManaging> m_bookmarkManager;
    std::shared_ptr<const DevelopmentRuntimeRouting> m_runtimeRouter;
    std::shared_ptr<const ProjectPortAllocating> m_portAllocator;
    std::shared_ptr<const ProjectPortAllocating> m_httpsPortAllocator;
    std::shared_ptr<const ProjectPortAllocating> m_databasePortAllocator;
    std::shared_ptr<ProjectPortAvailabilityChecking> m_portAvailabilityChecker;
    std::shared_ptr<const ProjectWorkspaceGenerator> m_workspaceGenerator;
    std::shared_ptr<const ProjectCreationService> m_creationService;
    std::shared_ptr<ProjectDirectoryRevealing> m_directoryRevealer;
    std::shared_ptr<ProjectCertificateTrustManaging> m_certificateTrustManager;
    std::shared_ptr<ProjectDomainMappingManaging> m_domainMappingManager;
    std::shared_ptr<core::EnvironmentDefinitionStorage> m_environmentDefinitionStorage;
    std::shared_ptr<EnvironmentPreparationServing> m_environmentPreparationService;
    std::shared_ptr<ProjectDirectoryAccessing> m_directoryAccess;
    std::function<QDateTime()> m_now;
    std::chrono::milliseconds m_refreshInterval;
    QList<core::Environment> m_builtInEnvironments;
    core::StoredEnvironmentCatalog m_storedEnvironmentCatalog;

    QList<core::Project> m_projects;
    ProjectResourceUsageTable m_projectResourceUsage;
    std::optional<QString> m_lifecycleErrorMessage;
    std::optional<QString> m_certificateTrustMessage;
    std::optional<core::DevelopmentRuntimeStatus> m_runtimeStatus;
    bool m_isRefreshing = false;
    QList<core::Environment> m_availableEnvironments;
    QList<core::Environment> m_readyMadeEnvironments;
    QList<core::EnvironmentDefinition> m_customEnvironmentDefinitions;
    QSet<QUuid> m_localLifecycleProjectIDs;
    // Projects being created whose save has not ended: not listed yet, but their folders,
    // domains and ports are taken.
    QList<core::Project> m_creationsInProgress;
    // Projects whose hosts line could not be written since the user last started or stopped
    // them: the refresh does not try again.
    QSet<QUuid> m_unmappedProjectIDs;

    std::shared_ptr<RunningLoad> m_runningLoad;
    bool m_hasLoaded = false;
    int m_attachedPages = 0;
    std::stop_source m_pageTask{std::nostopstate};
};

// "Another operation is already running for this project.": the runtime service's refusal of a
// second operation on one project.
[[nodiscard]] QString anotherOperationRunningMessage();

} // namespace tavolen::app
