/*
 * Tests EnvironmentsViewModel and RuntimeEnvironmentImage. The model tests check which
 * environments load lists and how built-in, stored and packaged definitions with the same id are
 * merged. They also check how createEnvironment either matches a built-in or stores a custom
 * definition before preparing it, and how a second creation is refused while one preparation runs.
 * The fixture wires the model to fake definition storage wrapped in
 * SerialEnvironmentDefinitionStorage, a fake preparation, the built-in component catalog, and
 * runtime paths rooted in a temporary folder. writePackage puts template files and a manifest on
 * disk as a finished preparation would, so listing depends on real files. The image tests check
 * disk image sizes and which stored files count.
 */
#include "app/EnvironmentsViewModel.h"

#include "core/EnvironmentDefinitionBuilder.h"
#include "core/EnvironmentDefinitionCatalog.h"

#include "support/CaseName.h"
#include "support/FakeShellServices.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tavolen::app {
namespace {

using Role = core::StoredEnvironmentComponentRole;
using testing::runSync;

// Builds a component selection whose third field is true; the version stays empty unless one is
// given.
core::EnvironmentComponentSelection required(const char *id, std::optional<QString> version = {})
{
    return {QString::fromLatin1(id), std::move(version), true};
}

// Looks up a built-in definition by id. An unknown id records a gtest failure and returns an empty
// definition, so the test carries on rather than crashing.
core::EnvironmentDefinition builtInNamed(const QString &id)
{
    const core::BuiltInEnvironmentDefinitionCatalog catalog;
    for (const core::EnvironmentDefinition &definition : catalog.definitions()) {
        if (definition.id == id) {
            return definition;
        }
    }
    ADD_FAILURE() << "no built-in " << id.toStdString();
    return {};
}

// QCoro tasks start eagerly, so calling this runs the creation up to its first suspension and
// returns. done is set only if createEnvironment then completes without throwing.
QCoro::Task<void>
createMarkingDone(EnvironmentsViewModel *model, core::EnvironmentBuildDraft draft, bool *done)
{
    co_await model->createEnvironment(std::move(draft));
    *done = true;
}

class EnvironmentsViewModelTest : public ::testing::Test
{
protected:
    EnvironmentsViewModelTest()
    {
        m_definitions = std::make_shared<testing::FakeShellDefinitionStorage>();
        m_preparation = std::make_shared<testing::FakeShellPreparation>();
        // The same activity object is given to the fake preparation and to every model built here,
        // so a model can see a preparation started through another model.
        m_preparation->activity = m_preparations;
        // Every model shares this serial wrapper around one fake storage.
        m_definitionStorage = std::make_shared<SerialEnvironmentDefinitionStorage>(m_definitions);
        m_model = std::make_unique<EnvironmentsViewModel>(
            m_definitionStorage,
            std::make_shared<core::BuiltInComponentCatalog>(),
            m_paths,
            m_preparation,
            m_preparations);
    }

    // Writes the package of `definition` with a template file for each role.
    void writePackage(const core::EnvironmentDefinition &definition, const QList<Role> &roles) const
    {
        // The package location is derived from the definition id and the runtime root.
        const auto package = core::StoredEnvironmentPackage::package(definition.id, m_paths);
        QList<core::StoredEnvironmentComponent> components;
        for (const Role role : roles) {
            const QString name = core::StoredEnvironmentPackage::templateFileName(role);
            // m_folder.write takes a path relative to the folder root, hence relativeFilePath.
            // Each template is 4096 bytes long, which the size test relies on.
            m_folder.write(
                QDir(m_paths.root).relativeFilePath(package.directoryPath() + u'/' + name),
                QByteArray(4096, 'x'));
            components.append({role, name, QStringLiteral("image"), QStringLiteral("key")});
        }
        // The same fixed time serves for both manifest timestamps, keeping the written files
        // deterministic.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        package.writeManifest(core::StoredEnvironmentManifest{1, definition, now, now, components});
    }

    QStringList listedIDs() const
    {
        QStringList ids;
        // IDs in the order the model lists them.
        for (const RuntimeEnvironmentImage &image : m_model->images()) {
            ids.append(image.id());
        }
        return ids;
    }

    testing::TemporaryFolder m_folder;
    // Built from m_folder, so m_folder must stay declared before it.
    core::TavolenRuntimePaths m_paths{m_folder.path()};
    std::shared_ptr<testing::FakeShellDefinitionStorage> m_definitions;
    std::shared_ptr<SerialEnvironmentDefinitionStorage> m_definitionStorage;
    std::shared_ptr<testing::FakeShellPreparation> m_preparation;
    std::shared_ptr<EnvironmentPreparationActivity> m_preparations
        = std::make_shared<EnvironmentPreparationActivity>();
    std::unique_ptr<EnvironmentsViewModel> m_model;
};

TEST_F(EnvironmentsViewModelTest, AFreshInstallationListsNothing)
{
    // With no packages on disk, nothing is listed and no error is set.
    runSync(m_model->load());
    EXPECT_TRUE(m_model->images().isEmpty());
    EXPECT_EQ(m_model->errorMessage(), std::nullopt);
}

TEST_F(EnvironmentsViewModelTest, ListsAnEnvironmentOnceEveryNeededTemplateIsThere)
{
    const auto withMySQL = builtInNamed(QStringLiteral("apache-php-8.4-mysql-8.4"));
    const auto withNode = builtInNamed(QStringLiteral("apache-php-8.4-mysql-8.4-node-24"));
    // The mysql package lacks its database template and the node package lacks its node template,
    // so only apache-php-8.4 qualifies.
    writePackage(builtInNamed(QStringLiteral("apache-php-8.4")), {Role::Application});
    writePackage(withMySQL, {Role::Application});
    writePackage(withNode, {Role::Application, Role::Database});
    runSync(m_model->load());
    EXPECT_EQ(listedIDs(), QStringList{QStringLiteral("apache-php-8.4")});

    // Rewriting both manifests with every needed role makes both environments appear on the next
    // load.
    writePackage(withMySQL, {Role::Application, Role::Database});
    writePackage(withNode, {Role::Application, Role::Database, Role::Node});
    runSync(m_model->load());
    EXPECT_EQ(listedIDs(),
              (QStringList{QStringLiteral("apache-php-8.4"), withMySQL.id, withNode.id}));
}

TEST_F(EnvironmentsViewModelTest, BuiltInWinsOverStoredAndStoredOverPackaged)
{
    // storedTwin shares a built-in id, and packagedTwin shares the custom id; each twin has a
    // different name key so the winner can be told apart.
    core::EnvironmentDefinition storedTwin = builtInNamed(QStringLiteral("apache-php-8.4"));
    storedTwin.nameLocalizationKey = QStringLiteral("stored.name");
    core::EnvironmentDefinition custom{
        QStringLiteral("custom-apache-php-8.4.24"),
        QStringLiteral("environment.custom.name"),
        core::Environment::Category::Web,
        {required("apache"), required("php", QStringLiteral("8.4.24"))},
        true,
        false};
    core::EnvironmentDefinition packagedTwin = custom;
    packagedTwin.nameLocalizationKey = QStringLiteral("packaged.name");
    m_definitions->definitions = {storedTwin, custom};
    writePackage(storedTwin, {Role::Application});
    writePackage(packagedTwin, {Role::Application});

    // Four sources collapse to two ids. The built-in name key must beat the stored twin, and the
    // stored custom entry must beat its packaged twin.
    runSync(m_model->load());
    ASSERT_EQ(m_model->images().size(), 2);
    EXPECT_EQ(m_model->images()[0].environment.nameLocalizationKey,
              u"environment.apachePHP.8.4.name");
    EXPECT_EQ(m_model->images()[1].environment.nameLocalizationKey, u"environment.custom.name");
}

TEST_F(EnvironmentsViewModelTest, AMalformedDefinitionsFileKeepsTheListAndSetsTheMessage)
{
    writePackage(builtInNamed(QStringLiteral("nginx-php-8.3")), {Role::Application});
    runSync(m_model->load());
    ASSERT_EQ(m_model->images().size(), 1);

    // This load fails while reading definitions. The list from the previous load must survive,
    // even though a new package was written meanwhile.
    m_definitions->loadFailure = QStringLiteral("The data isn’t in the correct format.");
    writePackage(builtInNamed(QStringLiteral("nginx-php-8.4")), {Role::Application});
    runSync(m_model->load());
    EXPECT_EQ(m_model->images().size(), 1);
    EXPECT_EQ(m_model->errorMessage(), u"The data isn’t in the correct format.");
    m_model->dismissError();
    EXPECT_EQ(m_model->errorMessage(), std::nullopt);
}

TEST_F(EnvironmentsViewModelTest, ComposingABuiltInEnvironmentStoresNothingAndPreparesIt)
{
    // apache plus php 8.4 with the flag true matches a built-in id, so nothing is saved and only
    // preparation runs.
    const QString id = runSync(m_model->createEnvironment(core::EnvironmentBuildDraft{
        {required("apache"), required("php", QStringLiteral("8.4"))}, true}));
    EXPECT_EQ(id, u"apache-php-8.4");
    EXPECT_EQ(m_preparation->prepared, QStringList{id});
    EXPECT_EQ(m_definitions->saves, 0);
    // The busy id is cleared once the creation completes.
    EXPECT_EQ(m_model->creatingEnvironmentID(), std::nullopt);
}

TEST_F(EnvironmentsViewModelTest, AnotherHTTPSFlagIsNoBuiltInMatch)
{
    // Same components with the flag false: no built-in matches, so a custom- id is generated and
    // one definition is saved.
    const QString id = runSync(m_model->createEnvironment(core::EnvironmentBuildDraft{
        {required("apache"), required("php", QStringLiteral("8.4"))}, false}));
    EXPECT_TRUE(id.startsWith(u"custom-"));
    EXPECT_EQ(m_definitions->definitions.size(), 1);
}

TEST_F(EnvironmentsViewModelTest, ACustomEnvironmentIsStoredOnceAndListedAfterItsPreparation)
{
    const core::EnvironmentBuildDraft draft{{required("apache"),
                                             required("php", QStringLiteral("8.4.24")),
                                             required("mysql", QStringLiteral("8.4.11"))},
                                            true};
    // Writes the templates during preparation, so the list read right after createEnvironment can
    // include the new id.
    m_preparation->onPrepared = [this](const core::EnvironmentDefinition &definition) {
        writePackage(definition, {Role::Application, Role::Database});
    };
    const QString id = runSync(m_model->createEnvironment(draft));
    ASSERT_EQ(m_definitions->definitions.size(), 1);
    EXPECT_EQ(m_definitions->definitions[0].id, id);
    EXPECT_EQ(listedIDs(), QStringList{id});

    // The same composition again keeps the stored entry as it was.
    m_definitions->definitions[0].nameLocalizationKey = QStringLiteral("kept.name");
    EXPECT_EQ(runSync(m_model->createEnvironment(draft)), id);
    ASSERT_EQ(m_definitions->definitions.size(), 1);
    EXPECT_EQ(m_definitions->definitions[0].nameLocalizationKey, u"kept.name");
    EXPECT_EQ(m_preparation->prepared, (QStringList{id, id}));
}

struct SecondCreationCase
{
    std::string name;
    // Made while the first preparation runs, as a page shown again makes one.
    bool fromANewModel;
};

class SecondCreationDuringAPreparation
    : public EnvironmentsViewModelTest
    , public ::testing::WithParamInterface<SecondCreationCase>
{};

TEST_P(SecondCreationDuringAPreparation, IsRefusedStoresNothingAndShowsTheFirst)
{
    // The gate keeps the first creation suspended inside prepare until release().
    m_preparation->hold();
    bool firstDone = false;
    QCoro::Task<void> first
        = createMarkingDone(m_model.get(),
                            core::EnvironmentBuildDraft{
                                {required("nginx"), required("php", QStringLiteral("8.3"))}, true},
                            &firstDone);
    std::unique_ptr<EnvironmentsViewModel> later;
    if (GetParam().fromANewModel) {
        later = std::make_unique<EnvironmentsViewModel>(
            m_definitionStorage,
            std::make_shared<core::BuiltInComponentCatalog>(),
            m_paths,
            m_preparation,
            m_preparations);
    }
    // second is either the same model or a new one sharing storage, preparation and activity with
    // the first.
    EnvironmentsViewModel &second = later ? *later : *m_model;
    int changes = 0;
    QObject::connect(
        &second, &EnvironmentsViewModel::creatingEnvironmentIDChanged, [&] { ++changes; });
    // Even a model built after the first creation started reports its id, so the busy state comes
    // from the shared activity.
    EXPECT_EQ(second.creatingEnvironmentID(), u"nginx-php-8.3");

    // The second creation must throw PreparationInProgress; reaching FAIL means it was not
    // refused.
    try {
        runSync(second.createEnvironment(core::EnvironmentBuildDraft{
            {required("apache"), required("php", QStringLiteral("8.2.29"))}, true}));
        FAIL() << "a second creation succeeded";
    } catch (const EnvironmentsViewModel::Error &error) {
        EXPECT_EQ(error.kind(), EnvironmentsViewModel::Error::Case::PreparationInProgress);
    }
    // The refusal happens before anything is stored or prepared: no saves, and only the first id
    // was recorded.
    EXPECT_EQ(m_definitions->saves, 0);
    EXPECT_EQ(m_preparation->prepared, QStringList{QStringLiteral("nginx-php-8.3")});

    // Opening the gate lets the first task finish; runSync then waits for it.
    m_preparation->release();
    runSync(std::move(first));
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(second.creatingEnvironmentID(), std::nullopt);
    // Exactly one change is expected, the clearing at the end, because the start happened before
    // connect.
    EXPECT_EQ(changes, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         SecondCreationDuringAPreparation,
                         ::testing::Values(SecondCreationCase{"SameModel", false},
                                           SecondCreationCase{"ModelMadeMeanwhile", true}),
                         testing::CaseName());

TEST_F(EnvironmentsViewModelTest, AFailedPreparationKeepsTheDefinitionAndTheListAndEndsTheBusyState)
{
    writePackage(builtInNamed(QStringLiteral("apache-php-8.3")), {Role::Application});
    runSync(m_model->load());
    const QList<RuntimeEnvironmentImage> before = m_model->images();
    // The preparation now throws after being recorded.
    m_preparation->failure = QStringLiteral("Tavolen Runtime Service is not running.");
    int busyChanges = 0;
    QObject::connect(m_model.get(), &EnvironmentsViewModel::creatingEnvironmentIDChanged, [&] {
        ++busyChanges;
    });

    // php 8.4.24 matches no built-in, so a custom definition is saved before the preparation fails
    // and the error reaches the caller.
    EXPECT_THROW(runSync(m_model->createEnvironment(core::EnvironmentBuildDraft{
                     {required("apache"), required("php", QStringLiteral("8.4.24"))}, true})),
                 core::Error);
    // Two changes are expected: the busy id is set at the start and cleared on failure.
    EXPECT_EQ(busyChanges, 2);
    EXPECT_EQ(m_model->creatingEnvironmentID(), std::nullopt);
    EXPECT_EQ(m_model->images(), before);
    // The definition saved before preparing stays stored, and the list is not reloaded.
    EXPECT_EQ(m_definitions->definitions.size(), 1);
}

TEST_F(EnvironmentsViewModelTest, BuilderErrorsReachTheCaller)
{
    // apache and nginx together are rejected by the builder, so preparation is never reached.
    EXPECT_THROW(
        runSync(m_model->createEnvironment(core::EnvironmentBuildDraft{
            {required("apache"), required("nginx"), required("php", QStringLiteral("8.4"))},
            true})),
        core::EnvironmentDefinitionBuilder::Error);
    EXPECT_TRUE(m_preparation->prepared.isEmpty());
}

TEST_F(EnvironmentsViewModelTest, UniqueDefinitionsKeepTheFirstOfEachIdentifier)
{
    core::EnvironmentDefinition a{
        QStringLiteral("a"), QStringLiteral("first"), {}, {}, false, false};
    core::EnvironmentDefinition b{QStringLiteral("b"), QStringLiteral("b"), {}, {}, false, false};
    core::EnvironmentDefinition laterA = a;
    laterA.nameLocalizationKey = QStringLiteral("second");
    // The first occurrence of each id wins and the original order is kept: laterA is dropped while
    // b stays second.
    const auto unique = core::uniqueDefinitions({a, b, laterA});
    ASSERT_EQ(unique.size(), 2);
    EXPECT_EQ(unique[0].nameLocalizationKey, u"first");
    EXPECT_EQ(unique[1].id, u"b");
}

// A disk image's sizes: what it occupies (a sparse file occupies less) and its length.
class RuntimeEnvironmentImageTest : public EnvironmentsViewModelTest
{};

// Allocated size comes from the blocks a file occupies and virtual capacity from its length, so a
// sparse file gives different values for the two.
TEST_F(RuntimeEnvironmentImageTest, SizesComeFromBlocksAndLength)
{
    const auto definition = builtInNamed(QStringLiteral("apache-php-8.4-mysql-8.4"));
    writePackage(definition, {Role::Application, Role::Database});
    const auto package = core::StoredEnvironmentPackage::package(definition.id, m_paths);
    // A sparse database image: 64 MiB long, one 4 KiB block written.
    const QString database = package.templateFile(Role::Database);
    {
        QFile file(database);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Extending by resize writes no data. Only one 4096-byte block at the 1 MiB offset is
        // written, so allocatedSize must fall between 4 KiB and 1 MiB while virtualCapacity is the
        // full 64 MiB.
        ASSERT_TRUE(file.resize(qint64(64) << 20));
        file.seek(1 << 20);
        file.write(QByteArray(4096, 'd'));
    }
    const auto manifest = package.readManifest();
    ASSERT_TRUE(manifest);
    const auto environment = definition.makeEnvironment(core::BuiltInComponentCatalog());
    ASSERT_TRUE(environment);
    const RuntimeEnvironmentImage image
        = RuntimeEnvironmentImage::make(*environment, definition, manifest, m_paths);

    ASSERT_EQ(image.diskImages.size(), 2);
    const StoredEnvironmentDiskImage &sparse = image.diskImages[1];
    EXPECT_EQ(sparse.role, Role::Database);
    EXPECT_EQ(sparse.virtualCapacity, qint64(64) << 20);
    EXPECT_GE(sparse.allocatedSize, 4096);
    EXPECT_LT(sparse.allocatedSize, qint64(1) << 20);
    // The application template written by writePackage is a plain 4096-byte file.
    EXPECT_EQ(image.diskImages[0].virtualCapacity, 4096);
    // Expected roles come from the definition's components, not from the manifest.
    EXPECT_EQ(image.expectedRoles, (QSet{Role::Application, Role::Database}));
    EXPECT_TRUE(image.isCreated());
    EXPECT_EQ(image.packageURL, package.directoryURL);
}

TEST_F(RuntimeEnvironmentImageTest, MissingFoldersLinksAndForeignNamesGiveNoDiskImage)
{
    const auto definition = builtInNamed(QStringLiteral("apache-php-8.4-mysql-8.4-node-24"));
    const auto package = core::StoredEnvironmentPackage::package(definition.id, m_paths);
    const QDir packageFolder(package.directoryPath());
    // Every manifest entry is made invalid in a different way. application.ext4 is a directory,
    // and database.ext4 is a link to a file outside the package. One node entry climbs out with
    // "../..", and node.ext4 does not exist.
    ASSERT_TRUE(QDir().mkpath(packageFolder.filePath(QStringLiteral("application.ext4"))));
    m_folder.write(QStringLiteral("outside.ext4"), QByteArray(10, 'o'));
    ASSERT_TRUE(QFile::link(m_folder.filePath(QStringLiteral("outside.ext4")),
                            packageFolder.filePath(QStringLiteral("database.ext4"))));
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    const core::StoredEnvironmentManifest manifest{
        1,
        definition,
        now,
        now,
        {{Role::Application, QStringLiteral("application.ext4"), {}, {}},
         {Role::Database, QStringLiteral("database.ext4"), {}, {}},
         {Role::Node, QStringLiteral("../../outside.ext4"), {}, {}},
         {Role::Node, QStringLiteral("node.ext4"), {}, {}}}};
    const auto environment = definition.makeEnvironment(core::BuiltInComponentCatalog());
    ASSERT_TRUE(environment);

    const RuntimeEnvironmentImage image
        = RuntimeEnvironmentImage::make(*environment, definition, manifest, m_paths);
    EXPECT_TRUE(image.diskImages.isEmpty());
    EXPECT_EQ(image.expectedRoles, (QSet{Role::Application, Role::Database, Role::Node}));
    // With no valid disk images, the environment does not count as created.
    EXPECT_FALSE(image.isCreated());

    // Without a manifest, there is nothing to list either.
    const RuntimeEnvironmentImage withoutManifest
        = RuntimeEnvironmentImage::make(*environment, definition, std::nullopt, m_paths);
    EXPECT_TRUE(withoutManifest.diskImages.isEmpty());
}

TEST_F(RuntimeEnvironmentImageTest, UnexpectedRolesDoNotMatter)
{
    const auto definition = builtInNamed(QStringLiteral("nginx-php-8.4"));
    // The Node template is not needed by this environment. It still appears among the disk images,
    // but it is not an expected role and does not stop the environment counting as created.
    writePackage(definition, {Role::Node, Role::Application});
    const auto environment = definition.makeEnvironment(core::BuiltInComponentCatalog());
    const auto package = core::StoredEnvironmentPackage::package(definition.id, m_paths);
    const RuntimeEnvironmentImage image
        = RuntimeEnvironmentImage::make(*environment, definition, package.readManifest(), m_paths);
    EXPECT_EQ(image.diskImages.size(), 2);
    EXPECT_EQ(image.expectedRoles, QSet{Role::Application});
    EXPECT_TRUE(image.isCreated());
}

} // namespace
} // namespace tavolen::app
