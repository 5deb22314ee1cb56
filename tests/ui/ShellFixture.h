/*
 * Provides the base fixture for the shell's widget tests, along with helpers that run the Qt event
 * loop. The members are initialised in declaration order: the temporary folder comes first, so the
 * runtime paths and the settings file can point inside it. The constructor then fills
 * ShellServices with the fixture's fakes and with factory lambdas that capture this. Views built
 * from those factories draw on the same settings, project storage and preparation activity, so a
 * change made through one view can be seen in every other. The destructor deletes every top-level
 * widget and restores English, so each test starts from an application with no windows.
 */
#pragma once

#include "app/AppNavigationModel.h"
#include "app/AppSettings.h"
#include "app/SerialEnvironmentDefinitionStorage.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "ui/InterfaceTranslator.h"
#include "ui/ShellServices.h"

#include "support/FakeShellServices.h"
#include "support/Polling.h"
#include "support/TemporaryFolder.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace tavolen::testing {

// Runs the event loop until `done` holds or the deadline passes; returns whether it held.
inline bool waitUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds deadline = generousDeadline)
{
    // The deadline defaults to generousDeadline; a false result means the condition still failed
    // when time ran out.
    return runEventsUntil(done, deadline);
}

// Lets queued calls and deferred deletions run.
inline void settle()
{
    // Three rounds let a deletion that queues further calls, or a call that schedules a deletion,
    // finish in turn; a longer chain can still be pending afterwards.
    for (int round = 0; round < 3; ++round) {
        // processEvents alone does not carry out deleteLater requests outside a running event
        // loop, so deferred deletions are sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// The first widget of type T named `name` among the application's windows.
template<typename T = QWidget>
T *findWidget(const QString &name)
{
    // Windows are searched in the order topLevelWidgets returns them; each window itself is
    // checked by name and type before its descendants.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->objectName() == name) {
            if (auto *found = qobject_cast<T *>(window)) {
                return found;
            }
        }
        if (auto *found = window->findChild<T *>(name)) {
            return found;
        }
    }
    return nullptr;
}

// Everything the shell's windows are built from, over a temporary runtime folder, in-memory
// storages, a preparation that does what the test says and a settings file of its own.
class ShellFixture : public ::testing::Test
{
protected:
    // The settings live in an INI file in the temporary folder, so no test reads or changes the
    // user's real settings.
    ShellFixture()
        : m_settings(std::make_unique<QSettings>(m_folder.filePath(QStringLiteral("settings.conf")),
                                                 QSettings::IniFormat))
    {
        // Tests compare against English texts, so the language is set before any widget is built.
        ui::InterfaceTranslator::apply(app::InterfaceLanguage::resolve(u"english"));
        m_services.logger = m_log;
        m_services.settings = &m_settings;
        m_services.navigation = &m_navigation;
        m_preparation->activity = m_activity;
        // The factories capture this; anything they build must not outlive the fixture.
        m_services.makeEnvironmentsViewModel = [this] {
            return std::make_shared<app::EnvironmentsViewModel>(
                m_definitionStorage,
                std::make_shared<core::BuiltInComponentCatalog>(),
                m_paths,
                m_preparation,
                m_activity);
        };
        m_services.makeRuntimeStorageViewModel = [this] {
            return std::make_shared<app::RuntimeStorageViewModel>(m_paths, m_projects, m_activity);
        };
        // The version catalog loads without any I/O and always returns the fallback snapshot.
        m_services.loadVersionCatalog
            = []() -> QCoro::Task<core::EnvironmentVersionCatalogSnapshot> {
            co_return core::EnvironmentVersionCatalogSnapshot::fallback();
        };
    }

public:
    ~ShellFixture() override
    {
        // Deleting the windows here, before the members they use are destroyed, stops them from
        // touching a storage that is already gone.
        for (QWidget *window : QApplication::topLevelWidgets()) {
            delete window;
        }
        settle();
        // Language tests switch the interface to other languages, so English is restored for the
        // next test.
        ui::InterfaceTranslator::apply(app::InterfaceLanguage::resolve(u"english"));
        // The application under test can turn quitting on; it is turned off again so that closing
        // windows in a later test cannot end the event loop.
        QApplication::setQuitOnLastWindowClosed(false);
    }

protected:
    // A prepared built-in environment in the runtime folder: its package holds every template.
    void writeEnvironment(const QString &id) const
    {
        const core::BuiltInEnvironmentDefinitionCatalog catalog;
        for (const core::EnvironmentDefinition &definition : catalog.definitions()) {
            if (definition.id == id) {
                writeEnvironment(definition);
                return;
            }
        }
        // ADD_FAILURE is not fatal, so the test goes on without the environment and fails at the
        // end.
        ADD_FAILURE() << "no built-in " << id.toStdString();
    }

    // How often the log says the application was launched.
    int launchEntries() const
    {
        return int(std::count_if(
            m_log->stored.cbegin(), m_log->stored.cend(), [](const core::LogEntry &entry) {
                // Only entries that match all three fields count, so other messages from the same
                // source are ignored.
                return entry.message == u"Application launched" && entry.source == u"AppShellView"
                       && entry.category == core::LogCategory::Application;
            }));
    }

    void writeEnvironment(const core::EnvironmentDefinition &definition) const
    {
        const auto package = core::StoredEnvironmentPackage::package(definition.id, m_paths);
        QList<core::StoredEnvironmentComponent> components;
        // Every package gets an application template; database and Node templates are added only
        // when the definition names such a component.
        QList<core::StoredEnvironmentComponentRole> roles{
            core::StoredEnvironmentComponentRole::Application};
        for (const auto &component : definition.components) {
            if (component.componentID == u"mysql" || component.componentID == u"mariadb"
                || component.componentID == u"postgresql") {
                roles.append(core::StoredEnvironmentComponentRole::Database);
            }
            if (component.componentID == u"node") {
                roles.append(core::StoredEnvironmentComponentRole::Node);
            }
        }
        for (const auto role : roles) {
            const QString name = core::StoredEnvironmentPackage::templateFileName(role);
            // The file is written under the package directory, with the path made relative to the
            // temporary folder; each template holds 40960 bytes of filler.
            m_folder.write(
                QDir(m_folder.path()).relativeFilePath(package.directoryPath() + u'/' + name),
                QByteArray(40960, 'x'));
            components.append({role, name, QStringLiteral("image"), QStringLiteral("key")});
        }
        // A fixed timestamp keeps the manifest the same on every run.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        package.writeManifest(core::StoredEnvironmentManifest{1, definition, now, now, components});
    }

    TemporaryFolder m_folder;
    core::TavolenRuntimePaths m_paths{m_folder.filePath(QStringLiteral("Runtime"))};
    app::AppSettings m_settings;
    app::AppNavigationModel m_navigation;
    std::shared_ptr<FakeShellApplicationLog> m_log = std::make_shared<FakeShellApplicationLog>();
    std::shared_ptr<FakeShellDefinitionStorage> m_definitions
        = std::make_shared<FakeShellDefinitionStorage>();
    // Storage calls go through the serial wrapper to the in-memory fake, so tests can inspect the
    // fake directly.
    std::shared_ptr<app::SerialEnvironmentDefinitionStorage> m_definitionStorage
        = std::make_shared<app::SerialEnvironmentDefinitionStorage>(m_definitions);
    std::shared_ptr<FakeShellProjectStorage> m_projects
        = std::make_shared<FakeShellProjectStorage>();
    std::shared_ptr<FakeShellPreparation> m_preparation = std::make_shared<FakeShellPreparation>();
    std::shared_ptr<app::EnvironmentPreparationActivity> m_activity
        = std::make_shared<app::EnvironmentPreparationActivity>();
    ui::ShellServices m_services;
};

} // namespace tavolen::testing
