/*
 * A shared fixture for the projects view model tests. It builds the view model lazily over fakes
 * of every collaborator and points each fake at one journal, so a test can compare the calls in
 * order. Helpers make project records, seed them the way a load does, break domain mapping, and
 * find a project by identifier. Seeding must come before the operation under test because it
 * resets the journal and the counters. TearDown checks that every folder access that was opened
 * was closed.
 */
#pragma once

#include "app/ProjectsViewModel.h"
#include "app/SequentialProjectPortAllocator.h"
#include "app/SerialEnvironmentDefinitionStorage.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentCatalog.h"
#include "core/EnvironmentDefinitionCatalog.h"

#include "support/FakeDevelopmentRuntime.h"
#include "support/FakeProjectServices.h"
#include "support/FakeProjectStorage.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"
#include "unit/core/RecordPrinters.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tavolen::testing {

// Bookmarks as "bookmark:<path>"; resolving gives the URL `resolutions` names for the bytes, or
// throws when it names none.
class FakeBookmarkManager final : public core::ProjectDirectoryBookmarkManaging
{
public:
    // Throws core::Error when refuseBookmarks is set. Otherwise it returns "bookmark:" followed by
    // the folder's local path in UTF-8, the form the creation tests expect.
    [[nodiscard]] QByteArray bookmarkData(const QUrl &folderURL) const override
    {
        if (refuseBookmarks) {
            throw core::Error(QStringLiteral("no bookmark"));
        }
        return "bookmark:" + folderURL.toLocalFile().toUtf8();
    }

    [[nodiscard]] core::ResolvedProjectDirectory
    resolveBookmarkData(const QByteArray &bookmarkData) const override
    {
        // The lookup matches the exact bookmark bytes. Any other bytes throw "the folder is gone".
        const auto found = resolutions.constFind(bookmarkData);
        if (found == resolutions.cend()) {
            throw core::Error(QStringLiteral("the folder is gone"));
        }
        return *found;
    }

    // The map is empty by default, so every resolution throws until a test adds an entry.
    QHash<QByteArray, core::ResolvedProjectDirectory> resolutions;
    bool refuseBookmarks = false;
};

// Processes events until `condition` holds; fails the test when the generous deadline passes
// first.
inline bool waitUntil(const std::function<bool()> &condition)
{
    // The result is returned so callers can stop with ASSERT_TRUE. ADD_FAILURE alone records a
    // failure without ending the test.
    if (testing::runEventsUntil(condition)) {
        return true;
    }
    ADD_FAILURE() << "the condition did not come true";
    return false;
}

// A projects view model over fakes of every collaborator. The runtime is the built-in one
// ("tavolen-runtime"), and every call of the runtime, the storages, the hosts file, the trust
// and the preparation is written to one journal in order.
class ProjectsViewModelTest : public ::testing::Test
{
protected:
    // The fakes' journal pointers are set in the constructor body, after every member exists. The
    // runtime reports the built-in identifier that project() gives each record, and an address for
    // started projects.
    ProjectsViewModelTest()
    {
        m_runtime->runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
        m_runtime->journal = &m_journal;
        m_runtime->hostResult = QStringLiteral("10.77.0.2");
        m_storage->journal = &m_journal;
        m_definitions->journal = &m_journal;
        m_mapping->journal = &m_journal;
        m_trust->journal = &m_journal;
        m_preparation->journal = &m_journal;
    }

    void TearDown() override
    {
        // held counts folder accesses that were started and not yet stopped.
        EXPECT_EQ(m_access->held, 0) << "folder access started and not stopped";
    }

    // The port allocators start at 8080, 8443 and 3306, the ports project() gives Shop, so a new
    // project takes the next free ones. Each call makes fresh allocators. now() reads m_clock when
    // it is called, so a test that changes m_clock changes what the model sees.
    [[nodiscard]] app::ProjectsViewModel::Collaborators collaborators()
    {
        app::ProjectsViewModel::Collaborators parts;
        parts.environmentCatalog = std::make_shared<core::BuiltInEnvironmentCatalog>(
            core::BuiltInEnvironmentDefinitionCatalog(), core::BuiltInComponentCatalog());
        parts.developmentRuntime = m_runtime;
        parts.storage = m_storage;
        parts.bookmarkManager = m_bookmarks;
        parts.portAllocator = std::make_shared<app::SequentialProjectPortAllocator>(8080);
        parts.httpsPortAllocator = std::make_shared<app::SequentialProjectHTTPSPortAllocator>(8443);
        parts.databasePortAllocator
            = std::make_shared<app::SequentialProjectDatabasePortAllocator>(3306);
        parts.directoryRevealer = m_revealer;
        parts.certificateTrustManager = m_trust;
        parts.domainMappingManager = m_mapping;
        parts.environmentDefinitionStorage = m_definitionStorage;
        parts.environmentPreparationService = m_preparation;
        parts.runtimePaths
            = core::TavolenRuntimePaths{m_folder.filePath(QStringLiteral("runtime"))};
        parts.directoryAccess = m_access;
        parts.now = [this] { return m_clock; };
        parts.refreshInterval = std::chrono::milliseconds(10);
        return parts;
    }

    // The model is built on first use, so a test can adjust the fakes first or reset m_model to
    // load again over the same fakes.
    app::ProjectsViewModel &model()
    {
        if (!m_model) {
            m_model = std::make_unique<app::ProjectsViewModel>(collaborators());
        }
        return *m_model;
    }

    // A stored project in a folder of its own, on the built-in environment and runtime.
    [[nodiscard]] core::Project project(const QString &name,
                                        core::ProjectState state = core::ProjectState::stopped(),
                                        std::optional<core::ProjectDesiredState> desired
                                        = core::ProjectDesiredState::Stopped) const
    {
        // Each call makes a new identifier. Every record from this helper has host port 8080 and
        // HTTPS port 8443, so seeded projects share ports.
        core::Project record;
        record.id = QUuid::createUuid();
        record.name = name;
        record.directoryURL = QUrl::fromLocalFile(m_folder.filePath(name));
        record.localDomain = name.toLower() + QStringLiteral(".test");
        record.hostPort = 8080;
        record.httpsPort = 8443;
        record.environmentID = QStringLiteral("apache-php-8.4");
        record.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
        record.state = std::move(state);
        record.desiredState = desired;
        // A fixed creation time that differs from m_clock, so a record made by the model can be
        // told apart.
        record.createdAt = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::UTC);
        return record;
    }

    // Puts the projects into the view model as a load does, without refreshing or restoring.
    void seed(const QList<core::Project> &projects)
    {
        // The runtime reports not installed during the load, so the load has no runtime to refresh
        // or restore against. It reports ready afterwards so that later operations proceed.
        m_storage->stored = projects;
        m_runtime->statusResult = core::DevelopmentRuntimeStatus::notInstalled();
        runSync(model().loadProjects());
        m_runtime->statusResult = core::DevelopmentRuntimeStatus::ready(QStringLiteral("1.0"));
        // Clears the lifecycle error left by the not-installed load.
        model().dismissLifecycleError();
        // The counters, the journal and the call logs are zeroed, so the assertions see only the
        // test's own calls.
        m_access->starts = 0;
        m_access->stops = 0;
        m_journal.clear();
        m_runtime->calls.clear();
        m_storage->saves.clear();
    }

    // The runtime reports no address for a started project unless `hasAddress`; the hosts file
    // refuses with `failure` when one is given.
    void breakMapping(bool hasAddress, const QString &failure)
    {
        // An empty host result means the runtime gives no address. An empty failure string leaves
        // the hosts file working.
        if (!hasAddress) {
            m_runtime->hostResult.reset();
        }
        if (!failure.isEmpty()) {
            m_mapping->addFailure
                = std::make_exception_ptr(app::ProjectDomainMappingError::commandFailed(failure));
        }
    }

    // Returns a copy of the listed project. It returns a default-constructed record after a
    // non-fatal failure when the identifier is not listed.
    [[nodiscard]] core::Project current(const QUuid &id)
    {
        for (const core::Project &candidate : model().projects()) {
            if (candidate.id == id) {
                return candidate;
            }
        }
        ADD_FAILURE() << "no such project";
        return {};
    }

    // The identifier without braces, in lower case.
    [[nodiscard]] static QString lower(const QUuid &id)
    {
        return id.toString(QUuid::WithoutBraces).toLower();
    }

    TemporaryFolder m_folder;
    QStringList m_journal;
    // The time the model's now() returns.
    QDateTime m_clock = QDateTime(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC);
    std::shared_ptr<FakeDevelopmentRuntime> m_runtime = std::make_shared<FakeDevelopmentRuntime>();
    std::shared_ptr<FakeProjectStorage> m_storage = std::make_shared<FakeProjectStorage>();
    std::shared_ptr<FakeEnvironmentDefinitionStorage> m_definitions
        = std::make_shared<FakeEnvironmentDefinitionStorage>();
    // The definitions as the application shares them between its models.
    std::shared_ptr<app::SerialEnvironmentDefinitionStorage> m_definitionStorage
        = std::make_shared<app::SerialEnvironmentDefinitionStorage>(m_definitions);
    std::shared_ptr<FakeBookmarkManager> m_bookmarks = std::make_shared<FakeBookmarkManager>();
    std::shared_ptr<FakeProjectDomainMapping> m_mapping
        = std::make_shared<FakeProjectDomainMapping>();
    std::shared_ptr<FakeCertificateTrust> m_trust = std::make_shared<FakeCertificateTrust>();
    std::shared_ptr<FakeProjectDirectoryRevealer> m_revealer
        = std::make_shared<FakeProjectDirectoryRevealer>();
    std::shared_ptr<FakeProjectDirectoryAccess> m_access
        = std::make_shared<FakeProjectDirectoryAccess>();
    std::shared_ptr<FakeEnvironmentPreparation> m_preparation
        = std::make_shared<FakeEnvironmentPreparation>();
    // Declared last, so the model is destroyed first, while the journal that the fakes write to
    // and the test folder still exist.
    std::unique_ptr<app::ProjectsViewModel> m_model;
};

} // namespace tavolen::testing
