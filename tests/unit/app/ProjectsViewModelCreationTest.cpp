/*
 * Tests project creation in the view model. Each test starts with one stored project, Shop, whose
 * folder exists, and an empty blog folder. A padded, mixed-case input is passed through
 * createProject, and the tests check the stored record, its ports, its prepared folder and its
 * folder access. Refusals are expected in the order of the checks, with no journal entry, no
 * folder access and no prepared folder. Other tests hold the storage's save gate so that a second
 * creation, or a start, runs while the first creation's save is pending.
 */
#include "ProjectsViewModelFixture.h"
#include "support/CaseName.h"

#include <QDir>
#include <QFile>

namespace tavolen::testing {

namespace {

using core::Project;
using core::ProjectState;
using Error = app::ProjectsViewModel::Error;

class ProjectCreationTest : public ProjectsViewModelTest
{
protected:
    // Shop's folder must exist on disk so that a dot segment or a link to it resolves to the same
    // directory. Seeding last clears the journal and the access counters, so every test sees only
    // its own calls.
    void SetUp() override
    {
        m_existing = project(QStringLiteral("Shop"));
        QDir().mkpath(m_existing.directoryURL.toLocalFile());
        QDir().mkpath(m_folder.filePath(QStringLiteral("blog")));
        seed({m_existing});
    }

    // The name and domain carry spaces, a newline and capitals, so the expected "My Blog" and
    // "blog.test" show that creation trims and lower-cases them. The environment includes a
    // database, so a database port is expected.
    [[nodiscard]] app::ProjectCreationInput input() const
    {
        app::ProjectCreationInput entered;
        entered.name = QStringLiteral("  My Blog \n");
        entered.directoryURL = QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("blog")));
        entered.localDomain = QStringLiteral(" Blog.Test ");
        entered.environmentID = QStringLiteral("apache-php-8.4-mysql-8.4");
        return entered;
    }

    Project m_existing;
};

// The allocators start at 8080, 8443 and 3306. Shop holds 8080 and 8443 and no database port, so
// the new project takes 8081, 8444 and 3306. createdAt equals m_clock because the fixture's now()
// returns it. One access start shows that the folder was opened once to prepare .tavolen and
// index.php, and TearDown checks that it was closed again.
TEST_F(ProjectCreationTest, StoresTheNewProjectLastWithItsPortsAndPreparedFolder)
{
    runSync(model().createProject(input()));

    ASSERT_EQ(model().projects().size(), 2);
    const Project created = model().projects().last();
    EXPECT_EQ(m_storage->stored, model().projects());
    EXPECT_EQ(created.name, QStringLiteral("My Blog"));
    EXPECT_EQ(created.localDomain, QStringLiteral("blog.test"));
    EXPECT_EQ(created.directoryURL, input().directoryURL);
    EXPECT_EQ(created.directoryBookmarkData,
              "bookmark:" + input().directoryURL.toLocalFile().toUtf8());
    EXPECT_EQ(created.hostPort, 8081) << "the existing project holds 8080";
    EXPECT_EQ(created.httpsPort, 8444);
    EXPECT_EQ(created.databasePort, 3306);
    EXPECT_EQ(created.state, ProjectState::stopped());
    EXPECT_EQ(created.desiredState, std::nullopt);
    EXPECT_EQ(created.runtimeID, core::DevelopmentRuntimeID::tavolenRuntime());
    EXPECT_EQ(created.createdAt, m_clock);
    EXPECT_TRUE(QFileInfo(m_folder.filePath(QStringLiteral("blog/.tavolen"))).isDir());
    EXPECT_TRUE(QFileInfo(m_folder.filePath(QStringLiteral("blog/index.php"))).isFile());
    EXPECT_EQ(m_access->starts, 1);
}

// Only the environment changes here, so a missing database port comes from the environment alone.
TEST_F(ProjectCreationTest, AnEnvironmentWithoutADatabaseGetsNoDatabasePort)
{
    app::ProjectCreationInput entered = input();
    entered.environmentID = QStringLiteral("nginx-php-8.3");
    runSync(model().createProject(entered));
    EXPECT_EQ(model().projects().last().databasePort, std::nullopt);
}

// change edits a valid input into one that must be refused. It is given the test folder so it can
// build paths inside it. expected is the error kind the refusal must carry.
struct RefusalCase
{
    std::string name;
    std::function<void(app::ProjectCreationInput &, const TemporaryFolder &)> change;
    Error::Case expected;
};

class CreationRefusal
    : public ProjectCreationTest
    , public ::testing::WithParamInterface<RefusalCase>
{};

// An empty journal means that no storage, definition, hosts, trust or preparation call ran. No
// access start and no .tavolen folder mean that the refusal came before the folder was touched.
TEST_P(CreationRefusal, RefusesInTheOrderOfTheChecksAndTouchesNothing)
{
    app::ProjectCreationInput entered = input();
    GetParam().change(entered, m_folder);
    // ADD_FAILURE is reached only if creation returns. An exception other than Error escapes the
    // test and fails it.
    try {
        runSync(model().createProject(entered));
        ADD_FAILURE() << "created";
    } catch (const Error &error) {
        EXPECT_EQ(error.kind(), GetParam().expected);
    }
    EXPECT_TRUE(m_journal.isEmpty());
    EXPECT_EQ(m_access->starts, 0);
    EXPECT_EQ(model().projects().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(m_folder.filePath(QStringLiteral("blog/.tavolen"))));
}

// A custom definition of Apache with PHP 8.3 under its own custom identifier. It is used to check
// a mismatched environment identifier and a definition whose save fails.
core::EnvironmentDefinition customDefinition()
{
    return {QStringLiteral("custom-apache-php-8.3"),
            QStringLiteral("environment.custom.name"),
            core::Environment::Category::Web,
            {{QStringLiteral("apache"), std::nullopt, true},
             {QStringLiteral("php"), QStringLiteral("8.3"), true}},
            true,
            false};
}

INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    CreationRefusal,
    ::testing::Values(RefusalCase{"BlankNameBeforeBlankDomain",
                                  [](app::ProjectCreationInput &in, const TemporaryFolder &) {
                                      // Both fields are blank, and EmptyName is expected, so the
                                      // name is checked before the domain.
                                      in.name = QStringLiteral("   ");
                                      in.localDomain = QString();
                                  },
                                  Error::Case::EmptyName},
                      RefusalCase{"BlankDomain",
                                  [](app::ProjectCreationInput &in, const TemporaryFolder &) {
                                      // A domain made only of whitespace counts as empty once it
                                      // is trimmed.
                                      in.localDomain = QStringLiteral(" \n");
                                  },
                                  Error::Case::EmptyDomain},
                      RefusalCase{"DomainOfOneLabel",
                                  [](app::ProjectCreationInput &in, const TemporaryFolder &) {
                                      // A single label with no dot is a domain, but an invalid
                                      // one.
                                      in.localDomain = QStringLiteral("blog");
                                  },
                                  Error::Case::InvalidDomain},
                      RefusalCase{"SameFolderWithADotSegment",
                                  [](app::ProjectCreationInput &in, const TemporaryFolder &folder) {
                                      // Once the dot segment is dropped, "/./Shop" is Shop's own
                                      // folder.
                                      in.directoryURL = QUrl::fromLocalFile(
                                          folder.path() + QStringLiteral("/./Shop"));
                                  },
                                  Error::Case::DuplicateDirectory},
                      RefusalCase{"SameFolderThroughALink",
                                  [](app::ProjectCreationInput &in, const TemporaryFolder &folder) {
                                      // A symbolic link named "link" points at Shop's folder. The
                                      // duplicate is found only if the link is resolved before the
                                      // folders are compared.
                                      const QString link = folder.filePath(QStringLiteral("link"));
                                      QFile::link(folder.filePath(QStringLiteral("Shop")), link);
                                      in.directoryURL = QUrl::fromLocalFile(link);
                                  },
                                  Error::Case::DuplicateDirectory},
                      RefusalCase{"SameDomainInOtherLetters",
                                  [](app::ProjectCreationInput &in, const TemporaryFolder &) {
                                      // "SHOP.test" collides with Shop's "shop.test", so domains
                                      // are compared without regard to case.
                                      in.localDomain = QStringLiteral("SHOP.test");
                                  },
                                  Error::Case::DuplicateDomain},
                      RefusalCase{"UnknownEnvironment",
                                  [](app::ProjectCreationInput &in, const TemporaryFolder &) {
                                      // No built-in or custom environment has this identifier.
                                      in.environmentID = QStringLiteral("wordpress");
                                  },
                                  Error::Case::InvalidEnvironment},
                      RefusalCase{"CustomDefinitionUnderAnotherIdentifier",
                                  [](app::ProjectCreationInput &in, const TemporaryFolder &) {
                                      // The attached definition's identifier differs from
                                      // environmentID, so the pair is refused even though
                                      // environmentID names a built-in environment.
                                      in.customEnvironmentDefinition = customDefinition();
                                      in.environmentID = QStringLiteral("apache-php-8.3");
                                  },
                                  Error::Case::InvalidEnvironment}),
    CaseName());

// The save fails, so the in-memory list returns to the single existing project. Equal start and
// stop counts show that any folder access the creation opened was closed.
TEST_F(ProjectCreationTest, AFailedSaveLeavesTheListAsItWas)
{
    m_storage->saveFailure = std::make_exception_ptr(core::Error(QStringLiteral("read-only")));
    EXPECT_THROW(runSync(model().createProject(input())), core::Error);
    EXPECT_EQ(model().projects(), QList<Project>{m_existing});
    EXPECT_EQ(m_access->starts, m_access->stops);
}

// The project save succeeds and the later definitions save fails. The error still reaches the
// caller, but the stored project stays listed.
TEST_F(ProjectCreationTest, AStoredProjectStaysWhenItsDefinitionCannotBeSaved)
{
    app::ProjectCreationInput entered = input();
    entered.customEnvironmentDefinition = customDefinition();
    entered.environmentID = customDefinition().id;
    m_definitions->saveFailure
        = std::make_exception_ptr(core::Error(QStringLiteral("definitions are read-only")));

    EXPECT_THROW(runSync(model().createProject(entered)), core::Error);
    ASSERT_EQ(model().projects().size(), 2) << "the project the file holds is shown";
    EXPECT_EQ(m_storage->stored, model().projects());

    // A later whole-list save keeps it.
    runSync(model().startProject(m_existing.id));
    // The start saves the whole list. Its two entries show that the list still holds the project
    // whose definition failed to save.
    EXPECT_EQ(m_storage->stored.size(), 2);
}

// refusal is the error kind the second creation must be refused with. An empty refusal means the
// second creation succeeds.
struct SecondCreationCase
{
    std::string name;
    // The second creation's folder (below the test folder) and domain.
    QString folder;
    QString domain;
    std::optional<Error::Case> refusal;
};

class SecondCreationDuringASave
    : public ProjectCreationTest
    , public ::testing::WithParamInterface<SecondCreationCase>
{};

// The first creation is held at its save, already journaled, so the second creation runs its
// checks while the first is not yet stored. The second must still treat the first as listed.
TEST_P(SecondCreationDuringASave, SeesTheFirstAsListed)
{
    const SecondCreationCase &c = GetParam();
    QDir().mkpath(m_folder.filePath(c.folder));
    m_storage->gate.hold(QStringLiteral("save"));
    auto first = model().createProject(input());
    ASSERT_TRUE(waitUntil([this] { return m_journal.contains(QStringLiteral("save")); }));

    app::ProjectCreationInput entered = input();
    entered.name = QStringLiteral("Second");
    entered.directoryURL = QUrl::fromLocalFile(m_folder.filePath(c.folder));
    entered.localDomain = c.domain;
    std::optional<Error::Case> refusal;
    // The coroutine lambda captures nothing. Its by-value input is kept in the coroutine frame, so
    // nothing dangles once the lambda object is gone. refusal outlives the frame because the frame
    // is run to its end below.
    auto second = [](app::ProjectsViewModel &model,
                     app::ProjectCreationInput secondInput,
                     std::optional<Error::Case> *refused) -> QCoro::Task<void> {
        try {
            co_await model.createProject(std::move(secondInput));
        } catch (const Error &error) {
            *refused = error.kind();
        }
    }(model(), entered, &refusal);
    // The first creation is finished before the second, so the second resumes with the first
    // already complete.
    m_storage->gate.release(QStringLiteral("save"));
    runSync(std::move(first));
    runSync(std::move(second));

    EXPECT_EQ(refusal, c.refusal);
    // A refused second creation leaves Shop and the first creation; an accepted one adds a third
    // project.
    ASSERT_EQ(model().projects().size(), c.refusal ? 2 : 3);
    EXPECT_EQ(m_storage->stored, model().projects());
    QSet<QString> domains;
    QSet<qint64> ports;
    for (const Project &project : model().projects()) {
        domains.insert(project.localDomain);
        // A missing host port is counted as 0. Equal set sizes then mean that no two listed
        // projects share a domain or a host port.
        ports.insert(project.hostPort.value_or(0));
    }
    EXPECT_EQ(domains.size(), model().projects().size());
    EXPECT_EQ(ports.size(), model().projects().size());
}

// "BLOG.test" differs from the first creation's "blog.test" only in case. "blog" is the first
// creation's folder. The last case shares neither, so it must be accepted with a host port of its
// own.
INSTANTIATE_TEST_SUITE_P(ProjectsViewModel,
                         SecondCreationDuringASave,
                         ::testing::Values(SecondCreationCase{"SameDomain",
                                                              QStringLiteral("other"),
                                                              QStringLiteral("BLOG.test"),
                                                              Error::Case::DuplicateDomain},
                                           SecondCreationCase{"SameFolder",
                                                              QStringLiteral("blog"),
                                                              QStringLiteral("other.test"),
                                                              Error::Case::DuplicateDirectory},
                                           SecondCreationCase{
                                               "OtherFolderAndDomainTakesTheNextPort",
                                               QStringLiteral("other"),
                                               QStringLiteral("other.test"),
                                               std::nullopt}),
                         CaseName());

// The gate is released before the start is requested, but the creation has not resumed yet. The
// start and the creation's save therefore overlap, and neither may drop the other's change from
// the stored list.
TEST_F(ProjectCreationTest, AProjectStartedDuringTheSaveIsKeptWithTheNewOne)
{
    m_storage->gate.hold(QStringLiteral("save"));
    auto creation = model().createProject(input());
    ASSERT_TRUE(waitUntil([this] { return m_journal.contains(QStringLiteral("save")); }));
    m_storage->gate.release(QStringLiteral("save"));
    auto start = model().startProject(m_existing.id);
    runSync(std::move(creation));
    runSync(std::move(start));

    ASSERT_EQ(model().projects().size(), 2);
    EXPECT_EQ(current(m_existing.id).state, ProjectState::running());
    EXPECT_EQ(m_storage->stored, model().projects());
}

} // namespace

} // namespace tavolen::testing
