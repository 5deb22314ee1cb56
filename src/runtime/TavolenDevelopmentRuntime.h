#pragma once

#include "core/Error.h"
#include "core/FolderDescriptor.h"
#include "core/Project.h"
#include "core/TavolenRuntimePaths.h"
#include "runtime/DevelopmentRuntime.h"
#include "runtime/LANForwarding.h"
#include "runtime/RunningProjects.h"
#include "runtime/RuntimeDirectory.h"
#include "runtime/RuntimeHTTPReadinessChecking.h"
#include "runtime/TavolenContainerEngine.h"
#include "runtime/TavolenContainerSpecification.h"
#include "runtime/TavolenDatabaseConfiguration.h"
#include "runtime/TavolenLANAddressResolver.h"
#include "runtime/TavolenProjectContainerSpecificationBuilding.h"
#include "runtime/TavolenRuntimeAvailabilityChecking.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <memory>
#include <optional>

namespace tavolen::runtime {

// The engine-backed runtime: turns a project into up to four containers (application, database,
// Node.js, HTTPS proxy) and drives them through the container engine. It holds no state of its
// own; copies share the engine and the forwarder, so they drive the same containers and
// listeners, and the engine's record of what runs names the running projects. Every operation
// runs in the caller's task.
class TavolenDevelopmentRuntime final
    : public DevelopmentRuntime
    , public RunningProjects
{
public:
    // The runtime's own failures; compared by case.
    class Error : public core::Error
    {
    public:
        enum class Case {
            ApplicationAddressUnavailable,
            DatabaseAddressUnavailable,
            DatabaseConfigurationUnavailable,
            LanAddressUnavailable,
            NodeDidNotBecomeReady,
            // A project's local domain or the computer's LAN host name is not a DNS name.
            InvalidDomainName,
            // The project folder is missing, or its user cannot write to it; `name` says which
            // and why.
            ProjectFolderUnusable,
            // A container's first process ended while the start waited for it; `name` names the
            // container, its exit status and the last lines of its log.
            ContainerExited,
        };

        explicit Error(Case errorCase, const QString &name = {});

        [[nodiscard]] Case errorCase() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b) noexcept
        {
            return a.m_case == b.m_case;
        }

    private:
        Case m_case;
    };

    // How long and how often the start polls the Node.js version file.
    struct NodeVersionWait
    {
        std::chrono::milliseconds timeout{20000};
        std::chrono::milliseconds pollInterval{200};
    };

    struct Collaborators
    {
        core::DevelopmentRuntimeID id;
        std::shared_ptr<const TavolenRuntimeAvailabilityChecking> availabilityChecker;
        std::shared_ptr<const TavolenProjectContainerSpecificationBuilding> specificationBuilder;
        std::shared_ptr<TavolenContainerEngine> engine;
        // The runtime directory of the served user; the shared HTTPS data lives under its root,
        // and project folders must be theirs to write.
        std::shared_ptr<RuntimeDirectory> runtimeDirectory;
        std::shared_ptr<const RuntimeHTTPReadinessChecking> readinessChecker;
        TavolenLANAddressResolver lanAddressResolver;
        std::shared_ptr<LANForwarding> lanForwarder;
        // The registry host that the Node.js, proxy and database image references start with,
        // asked at each operation.
        RegistryHostSource registryHost;
        NodeVersionWait nodeVersionWait;
        // How often the waits for the application look whether its container ended.
        std::chrono::milliseconds exitPollInterval{200};
    };

    // A project's containers, resolved once per operation from its definition: what start,
    // stop, state, logs, usage and removal share. Every name is there whether the project uses
    // that container or not: logs and removal also reach those of an earlier environment.
    struct ProjectContainers
    {
        std::optional<core::EnvironmentDefinition> definition;
        QString proxyID;
        QString applicationID;
        QString nodeID;
        QString databaseID;
        bool usesNode = false;
        // Set when the project uses a database.
        std::optional<TavolenDatabaseConfiguration> databaseConfiguration;

        [[nodiscard]] bool usesDatabase() const { return databaseConfiguration.has_value(); }
        // The containers the project uses: HTTPS proxy, application, then Node.js and database
        // where the project uses them.
        [[nodiscard]] QStringList ids() const;
        // The order the start brings them up in: database, Node.js, application, proxy.
        [[nodiscard]] QStringList startOrder() const;
        // Every container the project may have, in the order a removal deletes them: proxy,
        // Node.js, database, application.
        [[nodiscard]] QStringList removalOrder() const;
        // Every container the project may have, in the order a stop ends them: proxy,
        // application, Node.js, database.
        [[nodiscard]] QStringList stopOrder() const;
        // The container whose log shows the service.
        [[nodiscard]] QString id(core::ProjectLogService service) const;
    };

    // A project's containers with the specifications a start or a removal gives them, built
    // once per operation.
    struct ProjectPlan
    {
        ProjectContainers containers;
        TavolenContainerSpecification application;
        std::optional<TavolenContainerSpecification> database; // when the project uses one
        std::optional<TavolenContainerSpecification> node;     // when it uses Node.js
    };

    explicit TavolenDevelopmentRuntime(Collaborators collaborators);

    [[nodiscard]] core::DevelopmentRuntimeID id() const override { return m_parts.id; }
    // Asks the user nothing, whoever inquires.
    QCoro::Task<core::DevelopmentRuntimeStatus> status(StatusInquiry inquiry) override;
    QCoro::Task<void> pull(core::Project project) override;
    QCoro::Task<void> start(core::Project project, std::stop_token cancellation) override;
    // Ends the listener and every running container named after the project, whatever its
    // definition says (those of an earlier environment too): HTTPS proxy, application, Node.js,
    // then the database. Throws the first failure once each was tried.
    QCoro::Task<void> stop(core::Project project) override;
    QCoro::Task<core::ProjectState> state(core::Project project) override;
    QCoro::Task<std::optional<QString>> host(core::Project project) override;
    QCoro::Task<QString>
    logs(core::Project project, core::ProjectLogService service, qint64 tail) override;
    QCoro::Task<core::ProjectRuntimeResourceUsage> resourceUsage(core::Project project) override;
    QCoro::Task<void> removeResources(core::Project project) override;
    // The projects of the containers the engine runs.
    QCoro::Task<QList<QUuid>> runningProjects() override;

    // The project's definition: its custom one, else the built-in one of its environment.
    [[nodiscard]] static std::optional<core::EnvironmentDefinition>
    definition(const core::Project &project);
    [[nodiscard]] static bool usesNode(const core::Project &project);
    [[nodiscard]] bool usesDatabase(const core::Project &project) const;
    [[nodiscard]] std::optional<TavolenDatabaseConfiguration>
    databaseConfiguration(const core::Project &project) const;

    // "tavolen-" + the project's UUID in lower case.
    [[nodiscard]] static QString baseContainerID(const core::Project &project);
    [[nodiscard]] static QString httpsContainerID(const core::Project &project);
    [[nodiscard]] static QString nodeContainerID(const core::Project &project);
    [[nodiscard]] static QString databaseContainerID(const core::Project &project);
    // The project that the container `id` belongs to, by the names above; none for any other.
    [[nodiscard]] static std::optional<QUuid> projectOfContainer(const QString &id);
    // The containers' names alone: they follow from the project's identifier, so nothing of its
    // definition is resolved.
    [[nodiscard]] static ProjectContainers containerNames(const core::Project &project);
    [[nodiscard]] ProjectContainers containers(const core::Project &project) const;
    // The containers and their specifications. Throws the specification builder's errors.
    [[nodiscard]] ProjectPlan plan(const core::Project &project) const;
    // HTTPS proxy, application, then Node.js and database where the project uses them.
    [[nodiscard]] QStringList containerIDs(const core::Project &project) const;

    // Stops each container in order whatever the previous stop gave; then throws the first
    // failure.
    QCoro::Task<void> stopContainers(QStringList ids);

    // Throws Error(databaseConfigurationUnavailable).
    [[nodiscard]] TavolenContainerSpecification
    databaseSpecification(const QString &id, const core::Project &project) const;
    [[nodiscard]] TavolenContainerSpecification
    nodeSpecification(const QString &id, const core::Project &project) const;
    [[nodiscard]] TavolenContainerSpecification
    httpsSpecification(const core::Project &project,
                       const QString &applicationHost,
                       const std::optional<QString> &lanHostName) const;

    // Waits until the project's Node.js version file names a Node.js 24 release. The file is read
    // through the project folder's descriptor, never through a link, with a size bound.
    QCoro::Task<void> waitForNodeVersion(core::Project project, std::stop_token cancellation);

    // The project folder as the served user would open it; throws Error(projectFolderUnusable)
    // saying which folder is missing or why it cannot be used.
    [[nodiscard]] core::FolderDescriptor projectFolder(const core::Project &project) const;

    // Creates the proxies' shared data folder and returns its path.
    [[nodiscard]] QString httpsDataDirectory() const;
    // The same, held open: made and reached through the runtime directory's descriptor.
    [[nodiscard]] core::FolderDescriptor httpsDataFolder() const;

    // The proxy's command line. With a LAN host name the proxy reads its configuration from
    // `lanConfigurationFileName` in its shared data folder.
    [[nodiscard]] static QStringList caddyArguments(const core::Project &project,
                                                    const QString &applicationHost,
                                                    const std::optional<QString> &lanHostName);
    // The proxy configuration that serves both the local domain and the LAN host name.
    [[nodiscard]] static QString caddyConfiguration(const core::Project &project,
                                                    const QString &applicationHost,
                                                    const QString &lanHostName);
    [[nodiscard]] static QString lanConfigurationFileName(const core::Project &project);
    [[nodiscard]] static QString nodeVersionFilePath(const core::Project &project);

private:
    // What a start has brought up so far: a failed start stops it in reverse order.
    struct StartedContainers
    {
        QStringList ids;
        // Set once the application runs: from then on the whole project and its LAN listener
        // count as started.
        std::optional<QUuid> project;
    };

    // Those of `ids` that run.
    QCoro::Task<QStringList> runningContainers(QStringList ids);
    // Brings the project up, recording in `started` what a failure must undo.
    QCoro::Task<void> startProject(core::Project project,
                                   ProjectPlan plan,
                                   StartedContainers *started,
                                   std::stop_token cancellation);
    // Stops the LAN listener and the containers in reverse order of `started`, each whatever
    // the others gave.
    QCoro::Task<void> undoStarts(StartedContainers started);
    // The application with the address of the running database container.
    QCoro::Task<TavolenContainerSpecification>
    withDatabaseHost(TavolenContainerSpecification application, ProjectPlan plan);
    // The application as takeMissingTemplates left it running, and what it started again.
    struct TemplatePass
    {
        TavolenContainerSpecification application;
        bool applicationRestarted = false;
        bool nodeRestarted = false;

        [[nodiscard]] bool restarted() const { return applicationRestarted || nodeRestarted; }
    };
    // Gives each container whose template is missing one stop that keeps its prepared root file
    // system, then starts it again.
    QCoro::Task<TemplatePass> takeMissingTemplates(TavolenContainerSpecification application,
                                                   ProjectPlan plan);
    // Marks the container for its template, stops it and starts it again.
    QCoro::Task<void> restartKeepingTemplate(TavolenContainerSpecification specification);
    // Starts the HTTPS proxy in front of `proxyTarget`, and the LAN listener when the project
    // has LAN access.
    QCoro::Task<void> startProxy(core::Project project, QString proxyTarget);
    // The LAN host name when the project has LAN access, with the proxy's configuration for it
    // written into the data folder.
    [[nodiscard]] std::optional<QString>
    prepareLANAccess(const core::Project &project,
                     const QString &proxyTarget,
                     const core::FolderDescriptor &dataFolder) const;
    QCoro::Task<QString> applicationAddress(QString applicationID);
    // Waits until the application answers at `address`, its container's, failing at once with
    // Error(containerExited) when its container's first process ends meanwhile.
    QCoro::Task<void>
    waitUntilServing(QString applicationID, QString address, std::stop_token cancellation);
    // Says how the application's container ended, with the last lines of its log.
    QCoro::Task<QString> exitReport(QString applicationID, ContainerExit exit);
    [[nodiscard]] QString registryHost() const;
    [[nodiscard]] TavolenContainerSpecification
    databaseSpecification(const ProjectContainers &set, const core::Project &project) const;

    Collaborators m_parts;
};

// Whether `name` is a DNS host name: dot-separated labels of 1 to 63 letters, digits and inner
// hyphens, at most 253 characters in all.
[[nodiscard]] bool isDNSName(const QString &name);

} // namespace tavolen::runtime
