// The create-project sheet's rules: the domain that follows the name, the environments offered,
// when creating is allowed, the input handed on, environments created from the sheet, and the
// text a failed creation shows.
#include "app/ProjectCreationRules.h"

#include "app/LocalDomainValidator.h"
#include "app/ProjectCreationService.h"
#include "app/ProjectWorkspaceGenerator.h"
#include "app/ProjectsViewModel.h"
#include "core/ComponentCatalog.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "unit/core/RecordPrinters.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavolen::app {
namespace {

// Sets only an id and a name key derived from it. The compatibility cases below therefore differ
// in nothing but the id.
core::Environment environment(const QString &id)
{
    core::Environment made;
    made.id = id;
    made.nameLocalizationKey = id + QStringLiteral(".name");
    return made;
}

// Keeps the input order, so comparing these lists also checks ordering.
QStringList ids(const QList<core::Environment> &environments)
{
    QStringList list;
    for (const core::Environment &entry : environments) {
        list.append(entry.id);
    }
    return list;
}

// Depends on the built-in catalog having a php component with at least one version. A definition
// built with this version resolves in the created-environment test.
QString phpVersion()
{
    return core::BuiltInComponentCatalog().component(u"php")->availableVersions.first();
}

// Builds an apache-plus-php custom definition at the given PHP version. Two definitions from here
// with the same id differ only in that version, which lets a test tell which one was picked.
core::EnvironmentDefinition definition(const QString &id, const QString &php)
{
    core::EnvironmentDefinition made;
    made.id = id;
    made.nameLocalizationKey = QStringLiteral("environment.custom.name");
    made.components
        = {{QStringLiteral("apache"), std::nullopt, true}, {QStringLiteral("php"), php, true}};
    made.supportsHTTPS = true;
    return made;
}

TEST(ProjectCreationRulesTest, TheDomainFollowsTheNameUntilTheUserTypesOne)
{
    const auto suggestion = [](const char *name) {
        return LocalDomainValidator::suggestedDomain(QString::fromUtf8(name));
    };
    // A fresh form has an empty name and domain, so the first name change fills the domain.
    ProjectCreationForm form;
    form.changeName(QStringLiteral("My"));
    EXPECT_EQ(form.localDomain, suggestion("My"));
    form.changeName(QStringLiteral("My Shop"));
    EXPECT_EQ(form.localDomain, suggestion("My Shop"));
    EXPECT_EQ(form.suggestedDomain, suggestion("My Shop"));

    // A domain of the user's own stays, while the suggestion goes on following the name.
    form.localDomain = QStringLiteral("store.test");
    form.changeName(QStringLiteral("My Shop 2"));
    EXPECT_EQ(form.localDomain, QStringLiteral("store.test"));
    EXPECT_EQ(form.suggestedDomain, suggestion("My Shop 2"));

    // A cleared field is filled again by the next change of the name.
    form.localDomain.clear();
    // The expected value is whatever suggestedDomain makes of this name, so the test does not fix
    // how non-Latin text is turned into a domain.
    form.changeName(QStringLiteral("Кав'ярня"));
    EXPECT_EQ(form.localDomain, suggestion("Кав'ярня"));

    // Typed by hand but equal to the last suggestion: it still follows.
    form.localDomain = form.suggestedDomain;
    form.changeName(QStringLiteral("Bakery"));
    EXPECT_EQ(form.localDomain, suggestion("Bakery"));

    // Blanks are not nothing: a field holding one is the user's.
    form.localDomain = QStringLiteral(" ");
    form.changeName(QStringLiteral("Bakery 2"));
    EXPECT_EQ(form.localDomain, QStringLiteral(" "));
}

TEST(ProjectCreationRulesTest, CompatibleEnvironmentsKeepTheirOrderAndTheFirstIsPreselected)
{
    // The expected list shows the rule by contrast. wordpress-php-8.4 is left out. Nginx-php-8.4
    // is dropped while nginx-php-8.3 is kept, so case matters. xcustom-1 is dropped while
    // custom-abc is kept. The order of the kept entries is the offered order.
    const QList<core::Environment> offered{environment(QStringLiteral("apache-php-8.4")),
                                           environment(QStringLiteral("wordpress-php-8.4")),
                                           environment(QStringLiteral("custom-abc")),
                                           environment(QStringLiteral("Nginx-php-8.4")),
                                           environment(QStringLiteral("nginx-php-8.3")),
                                           environment(QStringLiteral("openlitespeed-php-8.4")),
                                           environment(QStringLiteral("xcustom-1"))};
    EXPECT_EQ(ids(ProjectCreationRules::compatibleEnvironments(offered)),
              (QStringList{QStringLiteral("apache-php-8.4"),
                           QStringLiteral("custom-abc"),
                           QStringLiteral("nginx-php-8.3"),
                           QStringLiteral("openlitespeed-php-8.4")}));
    EXPECT_EQ(ProjectCreationForm::starting(offered).selectedEnvironmentID,
              QStringLiteral("apache-php-8.4"));
    // When nothing offered is compatible, no environment is preselected.
    EXPECT_EQ(ProjectCreationForm::starting({environment(QStringLiteral("wordpress-php-8.4"))})
                  .selectedEnvironmentID,
              std::nullopt);
}

// name becomes the gtest case name through CaseName; the remaining fields set up the form and give
// the expected result.
struct CreateCase
{
    std::string name;
    QString projectName;
    QString domain;
    bool hasFolder;
    bool hasSelection;
    bool canCreate;
};

class ProjectCreationCanCreateTest : public ::testing::TestWithParam<CreateCase>
{};

TEST_P(ProjectCreationCanCreateTest, NeedsANameADomainAFolderAndAnEnvironment)
{
    const CreateCase &test = GetParam();
    ProjectCreationForm form;
    form.name = test.projectName;
    form.localDomain = test.domain;
    // Without hasFolder or hasSelection, the field stays unset rather than empty.
    if (test.hasFolder) {
        form.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/ada/shop"));
    }
    if (test.hasSelection) {
        form.selectedEnvironmentID = QStringLiteral("apache-php-8.4");
    }
    EXPECT_EQ(form.canCreate(), test.canCreate);
}

// Only the complete case and the padded-name case may create. A name or domain of nothing but
// whitespace counts as missing here, unlike the domain-following rule, where a single blank is
// kept as the user's.
INSTANTIATE_TEST_SUITE_P(
    Forms,
    ProjectCreationCanCreateTest,
    ::testing::Values(CreateCase{"Complete", "Shop", "shop.test", true, true, true},
                      CreateCase{"BlanksAroundTheName", "  Shop ", "shop.test", true, true, true},
                      CreateCase{"BlankName", " \n ", "shop.test", true, true, false},
                      CreateCase{"BlankDomain", "Shop", "\t", true, true, false},
                      CreateCase{"NoFolder", "Shop", "shop.test", false, true, false},
                      CreateCase{"NoEnvironment", "Shop", "shop.test", true, false, false}),
    testing::CaseName());

TEST(ProjectCreationRulesTest, InputCarriesTheTextsAsTypedAndTheSelectionsDefinition)
{
    ProjectCreationForm form;
    form.name = QStringLiteral("  Shop ");
    form.localDomain = QStringLiteral(" Shop.Test ");
    form.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/ada/shop"));
    form.selectedEnvironmentID = QStringLiteral("apache-php-8.4");

    // The argument lists the custom definitions the view model knows; it is empty here. Name and
    // domain come through untrimmed, unlike the settings input, which trims both.
    const std::optional<ProjectCreationInput> readyMade = form.input({});
    ASSERT_TRUE(readyMade);
    EXPECT_EQ(readyMade->name, QStringLiteral("  Shop "));
    EXPECT_EQ(readyMade->localDomain, QStringLiteral(" Shop.Test "));
    EXPECT_EQ(readyMade->directoryURL, *form.directoryURL);
    EXPECT_EQ(readyMade->environmentID, QStringLiteral("apache-php-8.4"));
    EXPECT_EQ(readyMade->customEnvironmentDefinition, std::nullopt);
    // The form sets no runtime, yet the input carries the built-in runtime id.
    EXPECT_EQ(readyMade->runtimeID, core::DevelopmentRuntimeID::tavolenRuntime());

    // The view model's definitions are looked at before those created in the sheet.
    const core::EnvironmentDefinition known
        = definition(QStringLiteral("custom-a"), QStringLiteral("8.4"));
    const core::EnvironmentDefinition created
        = definition(QStringLiteral("custom-a"), QStringLiteral("8.3"));
    form.selectedEnvironmentID = QStringLiteral("custom-a");
    form.createdCustomDefinitions = {created};
    EXPECT_EQ(form.input({known})->customEnvironmentDefinition, known);
    EXPECT_EQ(form.input({})->customEnvironmentDefinition, created);

    // Without a folder there is no input, even though the selected definition is known.
    form.directoryURL.reset();
    EXPECT_EQ(form.input({known}), std::nullopt);
}

TEST(ProjectCreationRulesTest, ACreatedEnvironmentIsAddedOnceAndSelected)
{
    const core::BuiltInComponentCatalog catalog;
    const QList<core::Environment> environments{environment(QStringLiteral("apache-php-8.4"))};
    // Starting from the offered list preselects apache-php-8.4, the only compatible one.
    ProjectCreationForm form = ProjectCreationForm::starting(environments);

    const core::EnvironmentDefinition made = definition(QStringLiteral("custom-new"), phpVersion());
    // The same definition is added twice; the lists below must each hold it once, and it becomes
    // the selection.
    form.addCreatedDefinition(made, environments, {}, catalog);
    form.addCreatedDefinition(made, environments, {}, catalog);
    EXPECT_EQ(ids(form.createdEnvironments), QStringList{QStringLiteral("custom-new")});
    EXPECT_EQ(form.createdCustomDefinitions, QList<core::EnvironmentDefinition>{made});
    EXPECT_EQ(form.selectedEnvironmentID, QStringLiteral("custom-new"));
    // Created environments come after the offered ones.
    EXPECT_EQ(ids(form.offeredEnvironments(environments)),
              (QStringList{QStringLiteral("apache-php-8.4"), QStringLiteral("custom-new")}));

    // A built-in one already offered adds nothing, and is no custom definition.
    core::EnvironmentDefinition builtIn
        = definition(QStringLiteral("apache-php-8.4"), phpVersion());
    // Adding a definition whose id is already offered changes neither list, but it still moves the
    // selection to that id.
    form.addCreatedDefinition(builtIn, environments, {}, catalog);
    EXPECT_EQ(form.createdEnvironments.size(), 1);
    EXPECT_EQ(form.createdCustomDefinitions.size(), 1);
    EXPECT_EQ(form.selectedEnvironmentID, QStringLiteral("apache-php-8.4"));

    // A definition that does not resolve is selected and kept, without a picker entry.
    const core::EnvironmentDefinition unresolved
        = definition(QStringLiteral("custom-odd"), QStringLiteral("4.0"));
    form.addCreatedDefinition(unresolved, environments, {}, catalog);
    EXPECT_EQ(form.selectedEnvironmentID, QStringLiteral("custom-odd"));
    EXPECT_EQ(form.createdCustomDefinitions.last(), unresolved);
    EXPECT_FALSE(
        ids(form.offeredEnvironments(environments)).contains(QStringLiteral("custom-odd")));

    // One the view model already knows is not kept twice.
    const core::EnvironmentDefinition stored
        = definition(QStringLiteral("custom-stored"), phpVersion());
    // The fourth argument lists the definitions the view model already stores. A match there is
    // selected but not kept again in the form's own list.
    form.addCreatedDefinition(stored, environments, {stored}, catalog);
    EXPECT_FALSE(form.createdCustomDefinitions.contains(stored));
}

// raise throws the error under test; key is the localisation key it must map to.
struct ErrorCase
{
    std::string name;
    std::function<void()> raise;
    const char *key;
};

class ProjectCreationErrorTest : public ::testing::TestWithParam<ErrorCase>
{};

// Only std::exception is caught, so every raise must throw one. FAIL returns from the test body if
// raise does not throw.
TEST_P(ProjectCreationErrorTest, MapsToItsText)
{
    try {
        GetParam().raise();
        FAIL() << "nothing thrown";
    } catch (const std::exception &error) {
        EXPECT_STREQ(ProjectCreationRules::errorKey(error), GetParam().key);
    }
}

// Wraps a refusal kind in a thrower so that each case differs only in its kind.
std::function<void()> refusal(ProjectsViewModel::Error::Case kind)
{
    return [kind] { throw ProjectsViewModel::Error(kind); };
}

using Refusal = ProjectsViewModel::Error::Case;

// Several kinds share the generic key. ProjectBusy and ProjectMustBeStopped map to settings keys
// rather than creation keys. Any other exception falls back to the generic key.
INSTANTIATE_TEST_SUITE_P(
    Errors,
    ProjectCreationErrorTest,
    ::testing::Values(
        ErrorCase{"EmptyName", refusal(Refusal::EmptyName), "project.create.error.emptyName"},
        ErrorCase{"EmptyDomain", refusal(Refusal::EmptyDomain), "project.create.error.emptyDomain"},
        ErrorCase{
            "InvalidDomain", refusal(Refusal::InvalidDomain), "project.create.error.invalidDomain"},
        ErrorCase{"DuplicateDirectory",
                  refusal(Refusal::DuplicateDirectory),
                  "project.create.error.duplicateDirectory"},
        ErrorCase{"DuplicateDomain",
                  refusal(Refusal::DuplicateDomain),
                  "project.create.error.duplicateDomain"},
        ErrorCase{"InvalidEnvironment",
                  refusal(Refusal::InvalidEnvironment),
                  "project.create.error.environment"},
        ErrorCase{
            "ProjectNotFound", refusal(Refusal::ProjectNotFound), "project.create.error.generic"},
        ErrorCase{"ProjectBusy", refusal(Refusal::ProjectBusy), "project.settings.waitForProject"},
        ErrorCase{"ProjectMustBeStopped",
                  refusal(Refusal::ProjectMustBeStopped),
                  "project.settings.stopRequired"},
        ErrorCase{
            "PortUnavailable", refusal(Refusal::PortUnavailable), "project.create.error.generic"},
        ErrorCase{"CreationService",
                  [] {
                      // The creation service's missing environment shares the key of the view
                      // model's InvalidEnvironment. The settings mapping gives this same error no
                      // key.
                      throw ProjectCreationService::Error(
                          ProjectCreationService::Error::Case::EnvironmentNotFound);
                  },
                  "project.create.error.environment"},
        ErrorCase{"WorkspaceFolder",
                  [] {
                      throw ProjectWorkspaceGenerator::Error(
                          ProjectWorkspaceGenerator::Error::Case::InvalidProjectDirectory);
                  },
                  "project.create.error.folder"},
        ErrorCase{"AnyOtherError",
                  [] { throw std::runtime_error("disk full"); },
                  "project.create.error.generic"}),
    testing::CaseName());

} // namespace
} // namespace tavolen::app
