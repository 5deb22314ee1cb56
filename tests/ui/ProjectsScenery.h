/*
 * Sets up the projects screens for tests over fakes. SceneryRuntime answers each runtime call from
 * tables keyed by project name and appends a text for it to a call list, while ProjectsScenery
 * makes projects in a temporary folder, writes prepared environment packages and builds the view
 * model and the page's services from fakes it holds as public shared pointers. Because the view
 * model and services hold those same pointers, a test can change answers, hold gates or read
 * recorded calls after the page exists. project() also writes the project's state into the
 * runtime's table, so the runtime's state answers match the stored project until a start or stop
 * changes them.
 */
#pragma once

#include "app/InterfaceLanguage.h"
#include "app/ProjectSiteURLResolver.h"
#include "app/ProjectsViewModel.h"
#include "app/SequentialProjectPortAllocator.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentCatalog.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "core/PathTokenProjectDirectoryBookmarkManager.h"
#include "core/StoredEnvironmentPackage.h"
#include "ui/InterfaceTranslator.h"
#include "ui/ProjectsView.h"

#include "support/CallGate.h"
#include "support/FakeProjectServices.h"
#include "support/FakeProjectStorage.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace tavolen::testing {

// The screens' texts in English, as the tests compare them.
inline void useEnglish()
{
    // Applied before a page is built, so the page's texts come out in English and the tests can
    // compare them.
    ui::InterfaceTranslator::apply(app::InterfaceLanguage::resolve(u"english"));
}

// The built-in runtime as the projects screens see it, with its answers set per project name:
// states, resource usage and logs. Calls are recorded as "<operation> <project name>"; starts,
// stops and log reads can be held by name ("start", "stop", "logs").
class SceneryRuntime final : public runtime::DevelopmentRuntime
{
public:
    [[nodiscard]] core::DevelopmentRuntimeID id() const override
    {
        return core::DevelopmentRuntimeID::tavolenRuntime();
    }
    // Every inquiry appends "status", so tests count refreshes by that entry; only UserAction
    // inquiries also raise the separate counter. statusResult is read on each call, so a test may
    // switch it between refreshes.
    QCoro::Task<core::DevelopmentRuntimeStatus> status(runtime::StatusInquiry inquiry) override
    {
        if (inquiry == runtime::StatusInquiry::UserAction) {
            ++userActionStatusQueries;
        }
        calls.append(QStringLiteral("status"));
        co_return core::DevelopmentRuntimeStatus(statusResult);
    }
    QCoro::Task<void> pull(core::Project project) override
    {
        calls.append(QStringLiteral("pull ") + project.name);
        co_return;
    }
    // The call is recorded before the gate, so a held "start" shows the call in calls while the
    // state table keeps its old value; only after the gate lets it pass does the project turn
    // running. The stop token is not consulted.
    QCoro::Task<void> start(core::Project project, std::stop_token) override
    {
        calls.append(QStringLiteral("start ") + project.name);
        co_await gate.pass(QStringLiteral("start"));
        states.insert(project.name, core::ProjectState::running());
    }
    // As with start: recorded first, then held at the "stop" gate, and only afterwards stopped.
    QCoro::Task<void> stop(core::Project project) override
    {
        calls.append(QStringLiteral("stop ") + project.name);
        co_await gate.pass(QStringLiteral("stop"));
        states.insert(project.name, core::ProjectState::stopped());
    }
    // A name missing from the table gives a default-constructed ProjectState.
    QCoro::Task<core::ProjectState> state(core::Project project) override
    {
        calls.append(QStringLiteral("state ") + project.name);
        co_return states.value(project.name);
    }
    QCoro::Task<std::optional<QString>> host(core::Project project) override
    {
        calls.append(QStringLiteral("host ") + project.name);
        // The same address that project() sets as runtimeHost for running projects.
        co_return std::optional<QString>(QStringLiteral("10.77.0.2"));
    }
    // Records the service and tail too, e.g. "logs Shop <service text> 200" for a tail of 200.
    // After the "logs" gate, a failure stored for the project is rethrown before any text is read;
    // otherwise the text under "Shop/<service text>" is returned, or an empty string if none is
    // set.
    QCoro::Task<QString>
    logs(core::Project project, core::ProjectLogService service, qint64 tail) override
    {
        calls.append(QStringLiteral("logs ") + project.name + u' ' + core::toText(service) + u' '
                     + QString::number(tail));
        co_await gate.pass(QStringLiteral("logs"));
        if (const auto failure = logFailures.value(project.name)) {
            std::rethrow_exception(failure);
        }
        co_return logTexts.value(project.name + u'/' + core::toText(service));
    }
    QCoro::Task<core::ProjectRuntimeResourceUsage> resourceUsage(core::Project project) override
    {
        calls.append(QStringLiteral("resourceUsage ") + project.name);
        // Unknown names give a default-constructed usage.
        co_return usage.value(project.name);
    }
    QCoro::Task<void> removeResources(core::Project project) override
    {
        // Recorded as "remove", not "removeResources"; tests look for "remove <project name>".
        calls.append(QStringLiteral("remove ") + project.name);
        co_return;
    }

    core::DevelopmentRuntimeStatus statusResult
        = core::DevelopmentRuntimeStatus::ready(QStringLiteral("1.0"));
    // Filled by project() and changed by start and stop once their gates pass.
    QHash<QString, core::ProjectState> states;
    QHash<QString, core::ProjectRuntimeResourceUsage> usage;
    // By "<project name>/<service>".
    QHash<QString, QString> logTexts;
    QHash<QString, std::exception_ptr> logFailures;
    QStringList calls;
    // Status queries made for an action of the user; each is recorded as "status" too.
    int userActionStatusQueries = 0;
    // Names held here are "start", "stop" and "logs"; other names are never passed by this
    // runtime.
    CallGate gate;
};

// The application's projects view model over fakes, with a runtime folder of its own in which
// environments can be prepared, and the projects page's services around it.
class ProjectsScenery
{
public:
    // The default interval of one hour keeps the view model from refreshing during most tests; the
    // page tests pass 20 ms instead. The runtime root is created up front under the temporary
    // folder.
    explicit ProjectsScenery(std::chrono::milliseconds refreshInterval = std::chrono::hours(1))
        : m_refreshInterval(refreshInterval)
    {
        QDir().mkpath(paths.root);
    }

    // Writes the templates of a definition so that the view model counts it as ready-made.
    void prepare(const core::EnvironmentDefinition &definition) const
    {
        using Role = core::StoredEnvironmentComponentRole;
        // The package's folder is found from the definition's id under the scenery's runtime
        // paths.
        const core::StoredEnvironmentPackage package
            = core::StoredEnvironmentPackage::package(definition.id, paths);
        // Application is listed for every definition; mysql, mariadb or postgresql add Database
        // and node adds Node, so a definition with php and mysql gets Application and Database
        // templates.
        QList<Role> roles{Role::Application};
        for (const core::EnvironmentComponentSelection &component : definition.components) {
            if (component.componentID == u"mysql" || component.componentID == u"mariadb"
                || component.componentID == u"postgresql") {
                roles.append(Role::Database);
            }
            if (component.componentID == u"node") {
                roles.append(Role::Node);
            }
        }
        QList<core::StoredEnvironmentComponent> components;
        QDir().mkpath(package.directoryPath());
        for (const Role role : roles) {
            const QString name = core::StoredEnvironmentPackage::templateFileName(role);
            QFile file(package.directoryPath() + u'/' + name);
            // The manifest entry below is appended whether or not the file could be opened.
            if (file.open(QIODevice::WriteOnly)) {
                file.write("ext4");
            }
            components.append({role, name, QStringLiteral("image"), QStringLiteral("key")});
        }
        // Fixed creation and update times keep the manifest independent of the clock; the
        // manifest's first field is 1.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        package.writeManifest(core::StoredEnvironmentManifest{1, definition, now, now, components});
    }

    // Prepares the built-in definition with that id; an id matching none writes nothing and raises
    // no error.
    void prepareBuiltIn(const QString &id) const
    {
        const core::BuiltInEnvironmentDefinitionCatalog catalog;
        for (const core::EnvironmentDefinition &definition : catalog.definitions()) {
            if (definition.id == id) {
                prepare(definition);
            }
        }
    }

    // A project in a folder of its own below the scenery's folder.
    [[nodiscard]] core::Project
    project(const QString &name,
            const core::ProjectState &state = core::ProjectState::stopped(),
            const QString &environmentID = QStringLiteral("apache-php-8.4")) const
    {
        core::Project made;
        // Each call makes a new id, so two projects of the same name differ by id but share a
        // folder and one runtime state entry.
        made.id = QUuid::createUuid();
        made.name = name;
        const QString folder = m_folder.filePath(QStringLiteral("Sites/") + name);
        QDir().mkpath(folder);
        made.directoryURL = QUrl::fromLocalFile(folder);
        // "Shop 2" becomes "shop2.test": lower-cased with spaces removed.
        made.localDomain = name.toLower().remove(u' ') + QStringLiteral(".test");
        // The same numbers the port allocators below start from.
        made.hostPort = 8080;
        made.httpsPort = 8443;
        made.environmentID = environmentID;
        made.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
        made.state = state;
        // The desired state is Running only for a running project; any other state asks for
        // Stopped.
        made.desiredState = state == core::ProjectState::running()
                                ? core::ProjectDesiredState::Running
                                : core::ProjectDesiredState::Stopped;
        if (state == core::ProjectState::running()) {
            made.runtimeHost = QStringLiteral("10.77.0.2");
        }
        made.createdAt = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::UTC);
        runtime->states.insert(name, state);
        return made;
    }

    // Built on the first call and returned by every later one, so services() and the tests reach
    // the same view model; the refresh interval is read only at that first build.
    [[nodiscard]] std::shared_ptr<app::ProjectsViewModel> viewModel()
    {
        if (!m_viewModel) {
            app::ProjectsViewModel::Collaborators parts;
            parts.environmentCatalog = std::make_shared<core::BuiltInEnvironmentCatalog>(
                core::BuiltInEnvironmentDefinitionCatalog(), core::BuiltInComponentCatalog());
            parts.developmentRuntime = runtime;
            parts.storage = storage;
            parts.bookmarkManager
                = std::make_shared<core::PathTokenProjectDirectoryBookmarkManager>();
            // Sequential allocators start at 8080, 8443 and 3306 for the site, HTTPS and database
            // ports.
            parts.portAllocator = std::make_shared<app::SequentialProjectPortAllocator>(8080);
            parts.httpsPortAllocator
                = std::make_shared<app::SequentialProjectHTTPSPortAllocator>(8443);
            parts.databasePortAllocator
                = std::make_shared<app::SequentialProjectDatabasePortAllocator>(3306);
            // Any port is reported free, so allocation never skips a port for being taken.
            parts.portAvailabilityChecker = std::make_shared<AlwaysFreePorts>();
            parts.directoryRevealer = revealer;
            parts.certificateTrustManager = trust;
            parts.domainMappingManager = mapping;
            parts.environmentDefinitionStorage
                = std::make_shared<app::SerialEnvironmentDefinitionStorage>(definitions);
            parts.environmentPreparationService = preparation;
            parts.runtimePaths = paths;
            parts.directoryAccess = access;
            parts.refreshInterval = m_refreshInterval;
            m_viewModel = std::make_shared<app::ProjectsViewModel>(std::move(parts));
        }
        return m_viewModel;
    }

    // Each call makes a new services value, but all share one view model and the scenery's fakes.
    [[nodiscard]] ui::ProjectsPageServices services()
    {
        ui::ProjectsPageServices services;
        services.viewModel = viewModel();
        services.runtimePaths = paths;
        services.siteURLResolver = std::make_shared<app::ProjectSiteURLResolver>();
        // Logs sheets get the same fake runtime as the view model, so their calls land in
        // runtime->calls and answer to its "logs" gate.
        services.makeLogsRuntime
            = [runtime = runtime]() -> std::shared_ptr<runtime::DevelopmentRuntime> {
            return runtime;
        };
        // Short, so a logs sheet rereads within a test's wait.
        services.logsRefreshInterval = std::chrono::milliseconds(20);
        // Captures this and reads hostName at each call, so a test may change it after the page
        // exists; the scenery must outlive the page.
        services.lanAccess.hostName = [this] { return hostName; };
        services.lanAccess.exportFolder
            = m_folder.filePath(QStringLiteral("Export/Tavolen Certificate"));
        // Only the parent folder is created; the export folder itself is left for the page to
        // make.
        QDir().mkpath(m_folder.filePath(QStringLiteral("Export")));
        // Paths the page asks to reveal are collected rather than shown.
        services.lanAccess.revealFile = [this](const QString &path) { revealedFiles.append(path); };
        services.loadVersionCatalog = []() -> QCoro::Task<core::EnvironmentVersionCatalogSnapshot> {
            co_return core::EnvironmentVersionCatalogSnapshot::fallback();
        };
        return services;
    }

    [[nodiscard]] QString folderPath(const QString &name) const { return m_folder.filePath(name); }

    // Every port is free.
    class AlwaysFreePorts final : public app::ProjectPortAvailabilityChecking
    {
    public:
        // Reports every port as available, whatever number is asked.
        QCoro::Task<bool> isAvailable(qint64) override { co_return true; }
    };

private:
    // Declared before paths, so it already exists when paths is initialised from it; the folder
    // and everything below it go away with the scenery.
    QTemporaryDir m_folder;
    std::chrono::milliseconds m_refreshInterval;
    std::shared_ptr<app::ProjectsViewModel> m_viewModel;

public:
    core::TavolenRuntimePaths paths{m_folder.filePath(QStringLiteral("Runtime"))};
    std::shared_ptr<SceneryRuntime> runtime = std::make_shared<SceneryRuntime>();
    std::shared_ptr<FakeProjectStorage> storage = std::make_shared<FakeProjectStorage>();
    std::shared_ptr<FakeEnvironmentDefinitionStorage> definitions
        = std::make_shared<FakeEnvironmentDefinitionStorage>();
    std::shared_ptr<FakeProjectDomainMapping> mapping
        = std::make_shared<FakeProjectDomainMapping>();
    std::shared_ptr<FakeCertificateTrust> trust = std::make_shared<FakeCertificateTrust>();
    std::shared_ptr<FakeProjectDirectoryRevealer> revealer
        = std::make_shared<FakeProjectDirectoryRevealer>();
    std::shared_ptr<FakeProjectDirectoryAccess> access
        = std::make_shared<FakeProjectDirectoryAccess>();
    std::shared_ptr<FakeEnvironmentPreparation> preparation
        = std::make_shared<FakeEnvironmentPreparation>();
    std::optional<QString> hostName = QStringLiteral("studio.local");
    QStringList revealedFiles;
};

} // namespace tavolen::testing
