/*
 * Tests how the projects view model handles environment definitions. A draft that matches a
 * built-in environment is only prepared. A custom draft is saved through the shared serial
 * definition storage and then prepared. Saves of a known identifier keep the first definition.
 * Overlapping saves from this model and an EnvironmentsViewModel keep one another's definitions.
 * Loading merges the definitions that projects carry, usesDatabase reads the definition before the
 * catalog, and an environment counts as ready-made only when its package holds a file for every
 * image.
 */
#include "app/EnvironmentsViewModel.h"
#include "core/StoredEnvironmentPackage.h"

#include "ProjectsViewModelFixture.h"
#include "support/CaseName.h"

#include <QDir>

#include <algorithm>

namespace tavolen::testing {

namespace {

using core::EnvironmentBuildDraft;
using core::EnvironmentComponentSelection;
using core::EnvironmentDefinition;
using core::Project;

// Builds an enabled component selection. A null version gives an empty optional, and a non-null
// version is read as Latin-1.
EnvironmentComponentSelection selection(const char *component, const char *version = nullptr)
{
    return {QString::fromLatin1(component),
            version ? std::optional<QString>(QString::fromLatin1(version)) : std::nullopt,
            true};
}

// A custom definition of Apache with PHP 8.3 and MariaDB 11.8, as the builder makes it.
EnvironmentDefinition storedCustomDefinition(const QString &id
                                             = QStringLiteral("custom-apache-php-8.3-mariadb-11.8"))
{
    // Every field not set below keeps its default value.
    EnvironmentDefinition definition;
    definition.id = id;
    definition.nameLocalizationKey = QStringLiteral("environment.custom.name");
    definition.components
        = {selection("apache"), selection("php", "8.3"), selection("mariadb", "11.8")};
    definition.supportsHTTPS = true;
    return definition;
}

TEST_F(ProjectsViewModelTest, ADraftOfABuiltInEnvironmentPreparesThatEnvironmentInAnyOrder)
{
    // The third built-in definition is used. Reversing its components shows that matching a
    // built-in ignores component order.
    const EnvironmentDefinition builtIn
        = core::BuiltInEnvironmentDefinitionCatalog().definitions().at(2);
    EnvironmentBuildDraft draft{builtIn.components, builtIn.supportsHTTPS};
    std::reverse(draft.components.begin(), draft.components.end());

    const EnvironmentDefinition chosen = runSync(model().createEnvironment(draft));
    EXPECT_EQ(chosen, builtIn);
    // The journal holds only the prepare call, so a draft that matches a built-in causes no
    // definitions load or save.
    EXPECT_EQ(m_journal, QStringList{QStringLiteral("prepare ") + builtIn.id})
        << "no custom definition is saved";
}

TEST_F(ProjectsViewModelTest, ACustomDraftIsSavedThenPreparedAndStaysSavedWhenPreparationFails)
{
    // The draft's components match no built-in, so a custom definition must be made for it.
    const EnvironmentBuildDraft draft{storedCustomDefinition().components, true};
    m_preparation->failure = std::make_exception_ptr(core::Error(QStringLiteral("no image")));

    // The preparation fails only after the definition has been written. The definition is kept and
    // still shown by the model.
    EXPECT_THROW(runSync(model().createEnvironment(draft)), core::Error);
    ASSERT_EQ(m_definitions->stored.size(), 1);
    const EnvironmentDefinition saved = m_definitions->stored.first();
    EXPECT_TRUE(saved.id.startsWith(QLatin1String("custom-"))) << saved.id.toStdString();
    // The stored list is read when the write runs, so that no other save is lost.
    EXPECT_EQ(m_journal,
              (QStringList{QStringLiteral("loadDefinitions"),
                           QStringLiteral("saveDefinitions"),
                           QStringLiteral("prepare ") + saved.id}));
    EXPECT_EQ(model().customEnvironmentDefinitions(), QList<EnvironmentDefinition>{saved});
    EXPECT_EQ(model().availableEnvironments().last().id, saved.id);
    // Nothing has been prepared on disk, so no environment is ready-made even though one is now
    // available.
    EXPECT_TRUE(model().readyMadeEnvironments().isEmpty());
}

// Both definitions share one identifier and differ only in HTTPS support.
TEST_F(ProjectsViewModelTest, SavingAKnownIdentifierKeepsTheFirstDefinitionAndStillWrites)
{
    const EnvironmentDefinition first = storedCustomDefinition();
    EnvironmentDefinition other = storedCustomDefinition();
    other.supportsHTTPS = false;
    runSync(model().saveCustomEnvironmentDefinition(first));
    runSync(model().saveCustomEnvironmentDefinition(other));
    runSync(model().saveCustomEnvironmentDefinition(std::nullopt));

    // Two writes come from the two definitions. The empty optional adds no third write, and the
    // second write keeps the first definition.
    EXPECT_EQ(m_definitions->saves.size(), 2);
    EXPECT_EQ(m_definitions->stored, QList<EnvironmentDefinition>{first});
    EXPECT_EQ(model().customEnvironmentDefinitions(), QList<EnvironmentDefinition>{first});
}

TEST_F(ProjectsViewModelTest, OverlappingSavesFromEveryModelKeepOneAnothersDefinitions)
{
    // The page shares m_definitionStorage with the model, so both models' writes go through one
    // serial storage over the same fake.
    app::EnvironmentsViewModel page(m_definitionStorage,
                                    std::make_shared<core::BuiltInComponentCatalog>(),
                                    core::TavolenRuntimePaths{m_folder.path()},
                                    m_preparation,
                                    std::make_shared<app::EnvironmentPreparationActivity>());
    const EnvironmentDefinition first = storedCustomDefinition(QStringLiteral("custom-first"));
    const EnvironmentDefinition second = storedCustomDefinition(QStringLiteral("custom-second"));
    const EnvironmentBuildDraft draft{storedCustomDefinition().components, true};

    // With the save gate held, the first write stays pending while the other two saves queue
    // behind it.
    m_definitions->gate.hold(QStringLiteral("save"));
    QCoro::Task<void> firstSave = model().saveCustomEnvironmentDefinition(first);
    QCoro::Task<void> secondSave = model().saveCustomEnvironmentDefinition(second);
    QCoro::Task<QString> creation = page.createEnvironment(draft);
    // The return value is not checked. A deadline passing here is still recorded as a failure by
    // waitUntil.
    waitUntil([this] { return m_journal.contains(QStringLiteral("saveDefinitions")); });
    m_definitions->gate.release(QStringLiteral("save"));
    runSync(std::move(firstSave));
    runSync(std::move(secondSave));
    const QString created = runSync(std::move(creation));

    QStringList stored;
    for (const EnvironmentDefinition &definition : std::as_const(m_definitions->stored)) {
        stored.append(definition.id);
    }
    // All three identifiers are stored in call order, so each queued write reread the list that
    // the earlier writes left.
    EXPECT_EQ(stored, (QStringList{first.id, second.id, created}));
    // The model lists only the definitions it saved itself, not the one the page created.
    EXPECT_EQ(model().customEnvironmentDefinitions(),
              (QList<EnvironmentDefinition>{first, second}));
}

// There are three loads over one stored project: one whose definition clashes with a stored one,
// one whose definition is unknown, and one whose definitions load fails.
TEST_F(ProjectsViewModelTest, LoadingMergesTheProjectsDefinitionsAndWritesOnlyNewOnes)
{
    const EnvironmentDefinition stored = storedCustomDefinition();
    EnvironmentDefinition sameIdentifier = storedCustomDefinition();
    sameIdentifier.supportsHTTPS = false;
    Project carrying = project(QStringLiteral("Shop"));
    carrying.environmentID = sameIdentifier.id;
    carrying.customEnvironmentDefinition = sameIdentifier;
    m_definitions->stored = {stored};
    m_storage->stored = {carrying};

    // The stored definition wins over the project's copy with the same identifier, and nothing is
    // written.
    runSync(model().loadProjects());
    EXPECT_TRUE(m_definitions->saves.isEmpty());
    EXPECT_EQ(model().customEnvironmentDefinitions(), QList<EnvironmentDefinition>{stored});

    const EnvironmentDefinition unknown = storedCustomDefinition(QStringLiteral("custom-unknown"));
    carrying.environmentID = unknown.id;
    carrying.customEnvironmentDefinition = unknown;
    m_storage->stored = {carrying};
    // Resetting makes model() build a fresh view model over the same fakes, so each load starts
    // from nothing.
    m_model.reset();
    runSync(model().loadProjects());
    // Exactly one write appends the unknown definition after the stored one.
    EXPECT_EQ(m_definitions->saves, (QList<QList<EnvironmentDefinition>>{{stored, unknown}}));

    m_definitions->loadFailure = std::make_exception_ptr(core::Error(QStringLiteral("bad file")));
    m_model.reset();
    EXPECT_THROW(runSync(model().loadProjects()), core::Error);
    // The projects stay listed even though the load threw, and the custom definitions stay empty.
    EXPECT_EQ(model().projects().size(), 1) << "the projects are set before the definitions";
    EXPECT_TRUE(model().customEnvironmentDefinitions().isEmpty());
}

// One usesDatabase query: an environment identifier, an optional definition, and the expected
// answer.
struct DatabaseCase
{
    std::string name;
    QString environmentID;
    std::optional<EnvironmentDefinition> definition;
    bool usesDatabase;
};

class UsesDatabase
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<DatabaseCase>
{};

// When a definition is given, its components decide the answer. Otherwise the identifier is looked
// up among the available environments, and an unknown identifier gives false.
TEST_P(UsesDatabase, LooksAtTheDefinitionElseTheAvailableEnvironment)
{
    EXPECT_EQ(model().usesDatabase(GetParam().environmentID, GetParam().definition),
              GetParam().usesDatabase);
}

// Index 2 is the mariadb selection in storedCustomDefinition, and it is replaced by a component
// the tests expect not to count as a database.
EnvironmentDefinition withUnknownDatabase()
{
    EnvironmentDefinition definition = storedCustomDefinition();
    definition.components[2].componentID = QStringLiteral("sqlite");
    return definition;
}

// The last two cases name an identifier whose answer is the opposite of the definition's. Their
// expected values show that the definition wins.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    UsesDatabase,
    ::testing::Values(
        DatabaseCase{
            "BuiltInWithDatabase", QStringLiteral("apache-php-8.4-mysql-8.4"), std::nullopt, true},
        DatabaseCase{"BuiltInWithout", QStringLiteral("apache-php-8.4"), std::nullopt, false},
        DatabaseCase{"UnknownIdentifier", QStringLiteral("custom-nothing"), std::nullopt, false},
        DatabaseCase{"DefinitionWithDatabase",
                     QStringLiteral("apache-php-8.4"),
                     storedCustomDefinition(),
                     true},
        DatabaseCase{"DefinitionWithUnknownComponent",
                     QStringLiteral("apache-php-8.4-mysql-8.4"),
                     withUnknownDatabase(),
                     false}),
    CaseName());

TEST_F(ProjectsViewModelTest, AnEnvironmentIsReadyMadeOnceItsPackageHoldsEveryImageItNeeds)
{
    // These runtime paths match the ones the fixture gives the model, so the model scans this
    // package.
    const core::TavolenRuntimePaths paths{m_folder.filePath(QStringLiteral("runtime"))};
    const EnvironmentDefinition builtIn
        = core::BuiltInEnvironmentDefinitionCatalog().definitions().at(2);
    const core::StoredEnvironmentPackage package
        = core::StoredEnvironmentPackage::package(builtIn.id, paths);
    core::StoredEnvironmentManifest manifest;
    manifest.definition = builtIn;
    manifest.createdAt = m_clock;
    manifest.updatedAt = m_clock;
    // The manifest lists an application and a database component, so both template files must
    // exist before the environment counts as ready.
    for (const core::StoredEnvironmentComponentRole role :
         {core::StoredEnvironmentComponentRole::Application,
          core::StoredEnvironmentComponentRole::Database}) {
        manifest.components.append(
            {role, core::StoredEnvironmentPackage::templateFileName(role), {}, {}});
    }
    package.writeManifest(manifest);
    const auto writeImage = [this, &package](core::StoredEnvironmentComponentRole role) {
        // m_folder.write takes a path relative to the test folder, so the absolute template path
        // is made relative first.
        m_folder.write(QDir(m_folder.path()).relativeFilePath(package.templateFile(role)), "image");
    };
    writeImage(core::StoredEnvironmentComponentRole::Application);

    model().refreshReadyMadeEnvironments();
    EXPECT_TRUE(model().readyMadeEnvironments().isEmpty()) << "the database image is missing";

    // A directory at the database template's path must not count as an image.
    QDir().mkpath(package.templateFile(core::StoredEnvironmentComponentRole::Database));
    model().refreshReadyMadeEnvironments();
    EXPECT_TRUE(model().readyMadeEnvironments().isEmpty()) << "a folder is no image";

    // The directory is removed before the file is written at the same path.
    QDir().rmdir(package.templateFile(core::StoredEnvironmentComponentRole::Database));
    writeImage(core::StoredEnvironmentComponentRole::Database);
    model().refreshReadyMadeEnvironments();
    ASSERT_EQ(model().readyMadeEnvironments().size(), 1);
    EXPECT_EQ(model().readyMadeEnvironments().first().id, builtIn.id);
}

} // namespace

} // namespace tavolen::testing
