/*
 * Tests updateProjectSettings through a fixture that builds Shop in a real folder with its
 * generated entry page, stopped or running, in a chosen environment. It checks which changes are
 * only saved, such as a running project's name with its ports left as they were, and which stop,
 * save and start it again, such as a new domain. An environment change rewrites the entry page
 * only while it matches the generated contents, and sets or drops the database port. Bad input is
 * refused before anything is touched, and a failed stop or save leaves or puts back the old record
 * and page.
 */
#include "ProjectsViewModelFixture.h"

#include "support/CaseName.h"

#include <QDir>

namespace tavolen::testing {

namespace {

using core::Project;
using core::ProjectDesiredState;
using core::ProjectState;
using Error = app::ProjectsViewModel::Error;

// Environment ids used by the cases; the rows show the mysql one carrying a database port and the
// others none.
const QString apache = QStringLiteral("apache-php-8.4");
const QString apacheMySQL = QStringLiteral("apache-php-8.4-mysql-8.4");
const QString nginx = QStringLiteral("nginx-php-8.4");

class ProjectSettingsTest : public ProjectsViewModelTest
{
protected:
    // A project in a folder with its managed entry page, running or stopped.
    Project prepared(bool running, const QString &environmentID = apache)
    {
        // The running variant also gets desired state Running and a host.
        Project shop = running ? project(QStringLiteral("Shop"),
                                         ProjectState::running(),
                                         ProjectDesiredState::Running)
                               : project(QStringLiteral("Shop"));
        shop.environmentID = environmentID;
        if (running) {
            shop.runtimeHost = QStringLiteral("10.77.0.2");
        }
        QDir().mkpath(shop.directoryURL.toLocalFile());
        (void)app::ProjectWorkspaceGenerator().generateNative(shop, environment(environmentID));
        // The stub runtime answers state queries with the prepared state.
        m_runtime->stateResult = shop.state;
        seed({shop});
        return shop;
    }

    // Looks the id up in availableEnvironments; an unknown id fails the test and returns a default
    // Environment.
    [[nodiscard]] core::Environment environment(const QString &id)
    {
        for (const core::Environment &candidate : model().availableEnvironments()) {
            if (candidate.id == id) {
                return candidate;
            }
        }
        ADD_FAILURE() << "no environment " << id.toStdString();
        return {};
    }

    // Builds input equal to the project's current settings, with default ports and sharing off
    // where the record has none, so a test changes only the field it is about.
    [[nodiscard]] static app::ProjectSettingsInput inputFor(const Project &shop)
    {
        app::ProjectSettingsInput input;
        input.name = shop.name;
        input.localDomain = shop.localDomain;
        input.hostPort = shop.hostPort.value_or(core::defaultProjectHostPort);
        input.httpsPort = shop.httpsPort.value_or(core::defaultProjectHTTPSPort);
        input.databasePort = shop.databasePort;
        input.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
        input.environmentID = shop.environmentID;
        input.lanAccessEnabled = shop.lanAccessEnabled.value_or(false);
        return input;
    }

    // Reads index.php from the project folder, empty when it cannot be opened.
    [[nodiscard]] QByteArray entryPage(const Project &shop) const
    {
        QFile page(shop.directoryURL.toLocalFile() + QStringLiteral("/index.php"));
        return page.open(QIODevice::ReadOnly) ? page.readAll() : QByteArray();
    }
};

TEST_F(ProjectSettingsTest, ANewNameOfARunningProjectIsSavedWithoutARestart)
{
    Project shop = prepared(true, apacheMySQL);
    app::ProjectSettingsInput input = inputFor(shop);
    // Surrounding spaces are expected to be trimmed, and the changed ports ignored while running.
    input.name = QStringLiteral(" Corner Shop ");
    input.hostPort = 9999;
    input.databasePort = 4444;

    runSync(model().updateProjectSettings(shop.id, input));
    // Only a save: no stop or start.
    EXPECT_EQ(m_journal, QStringList{QStringLiteral("save")});
    const Project saved = current(shop.id);
    EXPECT_EQ(saved.name, QStringLiteral("Corner Shop"));
    EXPECT_EQ(saved.state, ProjectState::running());
    EXPECT_EQ(saved.hostPort, shop.hostPort) << "the input's ports are not used";
    EXPECT_EQ(saved.databasePort, shop.databasePort) << "running on the same environment";
    EXPECT_EQ(saved.lanAccessEnabled, false);
    EXPECT_EQ(m_storage->stored.first(), saved);
}

TEST_F(ProjectSettingsTest, ANewDomainOfARunningProjectStopsSavesAndStartsIt)
{
    const Project shop = prepared(true);
    app::ProjectSettingsInput input = inputFor(shop);
    input.localDomain = QStringLiteral("Corner.Test");

    runSync(model().updateProjectSettings(shop.id, input));
    // The domain change restarts: stop, save, pull and start, read the host, map the lowercased
    // domain, read usage, trust, then a final save.
    const QStringList expected{
        QStringLiteral("stop Shop"),
        QStringLiteral("save"),
        QStringLiteral("pull Shop"),
        QStringLiteral("start Shop"),
        QStringLiteral("host Shop"),
        QStringLiteral("add corner.test 10.77.0.2 ") + lower(shop.id),
        QStringLiteral("resourceUsage Shop"),
        QStringLiteral("trust"),
        QStringLiteral("save"),
    };
    EXPECT_EQ(m_journal, expected);
    // The first save holds the project as starting, before the start confirms it running.
    EXPECT_EQ(m_storage->saves.first().first().state, ProjectState::starting());
    EXPECT_EQ(current(shop.id).state, ProjectState::running());
    EXPECT_EQ(current(shop.id).localDomain, QStringLiteral("corner.test"));
    EXPECT_TRUE(model().localLifecycleProjectIDs().isEmpty());
}

TEST_F(ProjectSettingsTest, SharingSwitchedOnForAStoppedProjectIsOnlySaved)
{
    const Project shop = prepared(false);
    app::ProjectSettingsInput input = inputFor(shop);
    input.lanAccessEnabled = true;

    runSync(model().updateProjectSettings(shop.id, input));
    EXPECT_EQ(m_journal, QStringList{QStringLiteral("save")});
    EXPECT_EQ(current(shop.id).lanAccessEnabled, true);
    EXPECT_EQ(current(shop.id).state, ProjectState::stopped());
}

// Old and new environment, whether the user altered the page, the stored database port, and the
// port expected afterwards.
struct EnvironmentChangeCase
{
    std::string name;
    QString from;
    QString to;
    bool pageEditedByUser;
    std::optional<qint64> storedDatabasePort;
    std::optional<qint64> expectedDatabasePort;
};

class EnvironmentChange : public ProjectSettingsTest,
                          public ::testing::WithParamInterface<EnvironmentChangeCase>
{};

TEST_P(EnvironmentChange, RewritesOnlyAManagedPageAndFollowsTheDatabase)
{
    const EnvironmentChangeCase &change = GetParam();
    // prepared seeds once; the record is seeded again with the case's database port.
    Project shop = prepared(false, change.from);
    shop.databasePort = change.storedDatabasePort;
    seed({shop});
    QByteArray page = entryPage(shop);
    // One appended newline makes the page differ from the generated contents, so the model must
    // leave it as it is.
    if (change.pageEditedByUser) {
        page.append('\n');
        m_folder.write(QStringLiteral("Shop/index.php"), page);
    }
    app::ProjectSettingsInput input = inputFor(shop);
    input.environmentID = change.to;

    runSync(model().updateProjectSettings(shop.id, input));
    EXPECT_EQ(current(shop.id).environmentID, change.to);
    EXPECT_EQ(current(shop.id).databasePort, change.expectedDatabasePort);
    const QByteArray expectedPage = change.pageEditedByUser
                                        ? page
                                        : app::ProjectWorkspaceGenerator::entryFileContents(
                                            environment(change.to));
    EXPECT_EQ(entryPage(shop), expectedPage);
}

// A stored port is kept when the new environment has a database, GainsADatabasePort expects 3306,
// and the port is dropped when the new environment has none.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    EnvironmentChange,
    ::testing::Values(
        EnvironmentChangeCase{"ManagedPageFollows", apache, nginx, false, std::nullopt, std::nullopt},
        EnvironmentChangeCase{"EditedPageStays", apache, nginx, true, std::nullopt, std::nullopt},
        EnvironmentChangeCase{"GainsADatabasePort", apache, apacheMySQL, false, std::nullopt, 3306},
        EnvironmentChangeCase{"KeepsItsDatabasePort", apacheMySQL, apacheMySQL, false, 3400, 3400},
        EnvironmentChangeCase{"LosesItsDatabasePort", apacheMySQL, nginx, false, 3306, std::nullopt}),
    CaseName());

TEST_F(ProjectSettingsTest, ABusyProjectIsRefusedBeforeItsInputIsChecked)
{
    const Project shop = prepared(false);
    m_runtime->hold(QStringLiteral("start"));
    auto start = model().startProject(shop.id);
    ASSERT_TRUE(waitUntil([this] { return m_runtime->calls.contains(QStringLiteral("start Shop")); }));
    app::ProjectSettingsInput input = inputFor(shop);
    // An empty name would be refused on its own; getting ProjectBusy shows the busy check comes
    // first.
    input.name = QString();

    try {
        runSync(model().updateProjectSettings(shop.id, input));
        ADD_FAILURE() << "accepted";
    } catch (const Error &error) {
        EXPECT_EQ(error.kind(), Error::Case::ProjectBusy);
    }
    m_runtime->release(QStringLiteral("start"));
    runSync(std::move(start));
}

TEST_F(ProjectSettingsTest, AFailedSavePutsBackTheRecordAndTheEntryPage)
{
    const Project shop = prepared(false);
    const QByteArray page = entryPage(shop);
    app::ProjectSettingsInput input = inputFor(shop);
    input.environmentID = nginx;
    input.name = QStringLiteral("Renamed");
    // The save fails after the environment and name changes were applied, so both the record and
    // the entry page must come back.
    m_storage->saveFailure = std::make_exception_ptr(core::Error(QStringLiteral("read-only")));

    EXPECT_THROW(runSync(model().updateProjectSettings(shop.id, input)), core::Error);
    EXPECT_EQ(current(shop.id).name, QStringLiteral("Shop"));
    EXPECT_EQ(current(shop.id).environmentID, apache);
    EXPECT_EQ(entryPage(shop), page);
    EXPECT_TRUE(model().localLifecycleProjectIDs().isEmpty());
}

TEST_F(ProjectSettingsTest, ARestartWhoseStopFailsKeepsTheOldRecord)
{
    const Project shop = prepared(true);
    app::ProjectSettingsInput input = inputFor(shop);
    input.environmentID = nginx;
    // Changing a running project's environment goes through a stop; when it fails, nothing is
    // saved.
    m_runtime->failOn(QStringLiteral("stop"),
                      std::make_exception_ptr(core::Error(QStringLiteral("stuck"))));

    EXPECT_THROW(runSync(model().updateProjectSettings(shop.id, input)), core::Error);
    EXPECT_EQ(current(shop.id), shop);
    EXPECT_TRUE(m_storage->saves.isEmpty());
}

TEST_F(ProjectSettingsTest, ARestartWhoseSaveFailsStartsTheOldSettingsAgain)
{
    const Project shop = prepared(true);
    app::ProjectSettingsInput input = inputFor(shop);
    input.localDomain = QStringLiteral("corner.test");
    m_storage->saveFailure = std::make_exception_ptr(core::Error(QStringLiteral("read-only")));

    EXPECT_THROW(runSync(model().updateProjectSettings(shop.id, input)), core::Error);
    // The old domain is mapped again, showing the old settings were started after the failed save.
    EXPECT_TRUE(m_mapping->calls.contains(QStringLiteral("add shop.test 10.77.0.2 ") + lower(shop.id)));
    EXPECT_EQ(current(shop.id).localDomain, QStringLiteral("shop.test"));
    // The start itself went through; its save failed as well, which marks the project failed.
    EXPECT_EQ(current(shop.id).state, ProjectState::failed(QStringLiteral("read-only")));
}

struct SettingsRefusalCase
{
    std::string name;
    std::function<void(app::ProjectSettingsInput &)> change;
    Error::Case expected;
};

class SettingsRefusal : public ProjectSettingsTest,
                        public ::testing::WithParamInterface<SettingsRefusalCase>
{};

TEST_P(SettingsRefusal, RefusesAndChangesNothing)
{
    const Project shop = prepared(false);
    // Blog holds the domain that AnotherProjectsDomain collides with, differing only in case.
    Project blog = project(QStringLiteral("Blog"));
    seed({shop, blog});
    app::ProjectSettingsInput input = inputFor(shop);
    GetParam().change(input);

    try {
        runSync(model().updateProjectSettings(shop.id, input));
        ADD_FAILURE() << "accepted";
    } catch (const Error &error) {
        EXPECT_EQ(error.kind(), GetParam().expected);
    }
    // A refused input leaves the record equal and the journal empty.
    EXPECT_EQ(current(shop.id), shop);
    EXPECT_TRUE(m_journal.isEmpty());
}

// Each row breaks one field: a name that is blank after trimming, a double dot in the domain,
// another project's domain, an unknown environment.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    SettingsRefusal,
    ::testing::Values(
        SettingsRefusalCase{"BlankName",
                            [](app::ProjectSettingsInput &in) { in.name = QStringLiteral(" "); },
                            Error::Case::EmptyName},
        SettingsRefusalCase{"BadDomain",
                            [](app::ProjectSettingsInput &in) { in.localDomain = QStringLiteral("a..test"); },
                            Error::Case::InvalidDomain},
        SettingsRefusalCase{"AnotherProjectsDomain",
                            [](app::ProjectSettingsInput &in) { in.localDomain = QStringLiteral("BLOG.test"); },
                            Error::Case::DuplicateDomain},
        SettingsRefusalCase{"UnknownEnvironment",
                            [](app::ProjectSettingsInput &in) { in.environmentID = QStringLiteral("nope"); },
                            Error::Case::InvalidEnvironment}),
    CaseName());

TEST_F(ProjectSettingsTest, AnUnknownProjectIsNotFound)
{
    prepared(false);
    try {
        // Even with a default-constructed input the error is ProjectNotFound, so the lookup comes
        // before the input is checked.
        runSync(model().updateProjectSettings(QUuid::createUuid(), app::ProjectSettingsInput()));
        ADD_FAILURE() << "accepted";
    } catch (const Error &error) {
        EXPECT_EQ(error.kind(), Error::Case::ProjectNotFound);
    }
}

} // namespace

} // namespace tavolen::testing
