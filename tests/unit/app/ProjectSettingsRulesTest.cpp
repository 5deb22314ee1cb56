// The settings sheet's derived values: what counts as a change, when saving is allowed, what the
// hint and the save button say, what the input carries and which text a failed save shows.
#include "app/ProjectSettingsRules.h"

#include "app/ProjectCreationService.h"
#include "app/ProjectsViewModel.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "unit/core/RecordPrinters.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavolen::app {
namespace {

using Case = core::ProjectState::Case;

// A project with a name, folder, domain and built-in environment; its state defaults to stopped,
// and it sets no ports.
core::Project shop(core::ProjectState state = core::ProjectState::stopped())
{
    core::Project project;
    project.id = QUuid::createUuid();
    project.name = QStringLiteral("Shop");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/ada/shop"));
    project.localDomain = QStringLiteral("shop.test");
    project.environmentID = QStringLiteral("apache-php-8.4");
    project.state = std::move(state);
    return project;
}

// Same shape as the creation tests' definitions. With equal ids, only the PHP version tells two of
// them apart.
core::EnvironmentDefinition custom(const QString &id, const QString &phpVersion)
{
    core::EnvironmentDefinition definition;
    definition.id = id;
    definition.nameLocalizationKey = QStringLiteral("environment.custom.name");
    definition.components = {{QStringLiteral("apache"), std::nullopt, true},
                             {QStringLiteral("php"), phpVersion, true}};
    definition.supportsHTTPS = true;
    return definition;
}

// Each case starts from a form copied from the project. edit applies the user's change, and the
// remaining fields are the expected derived values. hintKey may be null, saveKey may not.
struct EditCase
{
    std::string name;
    core::ProjectState state;
    std::function<void(ProjectSettingsForm &)> edit;
    bool isSaving = false;
    bool canSave;
    bool changesRuntimeSettings;
    const char *saveKey;
    const char *hintKey; // null: no hint
};

class ProjectSettingsEditTest : public ::testing::TestWithParam<EditCase>
{};

TEST_P(ProjectSettingsEditTest, DerivesSaveHintAndButton)
{
    const EditCase &test = GetParam();
    const core::Project project = shop(test.state);
    // The form starts equal to the project. The rules then get no stored definitions, so only the
    // project's own data counts.
    ProjectSettingsForm form = ProjectSettingsForm::of(project);
    test.edit(form);
    const ProjectSettingsRules rules(project, form, {}, test.isSaving);
    EXPECT_EQ(rules.canSave(), test.canSave);
    EXPECT_EQ(rules.changesRuntimeSettings(), test.changesRuntimeSettings);
    EXPECT_STREQ(rules.saveActionKey(), test.saveKey);
    EXPECT_STREQ(rules.hintKey(), test.hintKey);
}

// Keys shared by the cases below. EXPECT_STREQ compares their text, not their addresses.
const char *const save = "project.settings.save";
const char *const saveAndRestart = "project.settings.saveAndRestart";
const char *const restartHint = "project.settings.restartHint";
const char *const waitHint = "project.settings.waitForProject";

// Namespace-scope objects in one file are initialised in order, so these exist before the
// instantiation below copies them into cases.
const auto stopped = core::ProjectState::stopped();
const auto running = core::ProjectState::running();

// Whitespace around the name and a capitalised domain with a trailing dot count as no change. A
// domain that does not normalise counts as a runtime change. Renaming while running needs no
// restart. Network sharing or environment changes while running ask to save and restart, but not
// while failed. Starting and stopping give the wait hint, while saving gives no hint at all.
INSTANTIATE_TEST_SUITE_P(
    Edits,
    ProjectSettingsEditTest,
    ::testing::Values(
        EditCase{"Unchanged", stopped, [](auto &) {}, false, false, false, save, nullptr},
        EditCase{"BlanksAroundTheName",
                 stopped,
                 [](auto &form) { form.name = QStringLiteral("  Shop\n"); },
                 false,
                 false,
                 false,
                 save,
                 nullptr},
        EditCase{"RenameWhileRunningNeedsNoRestart",
                 running,
                 [](auto &form) { form.name = QStringLiteral("Shop 2"); },
                 false,
                 true,
                 false,
                 save,
                 nullptr},
        EditCase{"DomainInCapitalsWithATrailingDot",
                 stopped,
                 [](auto &form) { form.localDomain = QStringLiteral(" SHOP.TEST. "); },
                 false,
                 false,
                 false,
                 save,
                 nullptr},
        EditCase{"DomainThatDoesNotNormaliseIsAChange",
                 stopped,
                 [](auto &form) { form.localDomain = QStringLiteral("shop/test"); },
                 false,
                 true,
                 true,
                 save,
                 nullptr},
        EditCase{"NetworkSharingWhileRunning",
                 running,
                 [](auto &form) { form.lanAccessEnabled = true; },
                 false,
                 true,
                 true,
                 saveAndRestart,
                 restartHint},
        EditCase{"EnvironmentWhileRunning",
                 running,
                 [](auto &form) { form.selectedEnvironmentID = QStringLiteral("nginx-php-8.4"); },
                 false,
                 true,
                 true,
                 saveAndRestart,
                 restartHint},
        EditCase{"EnvironmentWhileFailed",
                 core::ProjectState::failed(QStringLiteral("boom")),
                 [](auto &form) { form.selectedEnvironmentID = QStringLiteral("nginx-php-8.4"); },
                 false,
                 true,
                 true,
                 save,
                 nullptr},
        EditCase{"EmptyName",
                 stopped,
                 [](auto &form) {
                     // The blank name blocks saving, yet the network-sharing change still counts
                     // as a runtime change.
                     form.name = QStringLiteral(" \t");
                     form.lanAccessEnabled = true;
                 },
                 false,
                 false,
                 true,
                 save,
                 nullptr},
        EditCase{"EmptyDomain",
                 stopped,
                 [](auto &form) { form.localDomain = QStringLiteral("  "); },
                 false,
                 false,
                 true,
                 save,
                 nullptr},
        EditCase{"NoEnvironment",
                 stopped,
                 [](auto &form) { form.selectedEnvironmentID.reset(); },
                 false,
                 false,
                 true,
                 save,
                 nullptr},
        EditCase{"WhileStarting",
                 core::ProjectState::starting(),
                 [](auto &form) { form.name = QStringLiteral("Other"); },
                 false,
                 false,
                 false,
                 save,
                 waitHint},
        EditCase{"WhileStopping",
                 core::ProjectState::stopping(),
                 [](auto &form) { form.lanAccessEnabled = true; },
                 false,
                 false,
                 true,
                 save,
                 waitHint},
        EditCase{"WhileStartingAndSaving",
                 core::ProjectState::starting(),
                 [](auto &form) { form.name = QStringLiteral("Other"); },
                 true,
                 false,
                 false,
                 save,
                 nullptr},
        EditCase{"WhileSaving",
                 stopped,
                 [](auto &form) { form.name = QStringLiteral("Other"); },
                 true,
                 false,
                 false,
                 save,
                 nullptr}),
    testing::CaseName());

TEST(ProjectSettingsRulesTest, FormEnablementFollowsSavingAndTheProjectsState)
{
    // The form is disabled while starting, while stopping, or while a save is in progress; any
    // other state leaves it enabled.
    for (const auto &[state, isSaving, enabled] :
         {std::tuple{core::ProjectState::stopped(), false, true},
          std::tuple{core::ProjectState::running(), false, true},
          std::tuple{core::ProjectState::failed(QStringLiteral("x")), false, true},
          std::tuple{core::ProjectState::starting(), false, false},
          std::tuple{core::ProjectState::stopping(), false, false},
          std::tuple{core::ProjectState::stopped(), true, false}}) {
        const core::Project project = shop(state);
        EXPECT_EQ(ProjectSettingsRules(project, ProjectSettingsForm::of(project), {}, isSaving)
                      .isFormEnabled(),
                  enabled)
            << core::toText(state.kind()).toStdString() << " saving " << isSaving;
    }
}

TEST(ProjectSettingsRulesTest, TheProjectsOwnCustomDefinitionWinsOverAStoredOneWithItsID)
{
    core::Project project = shop();
    project.environmentID = QStringLiteral("custom-shop");
    // The project's own definition and the stored one share the id custom-shop but differ in PHP
    // version.
    project.customEnvironmentDefinition
        = custom(QStringLiteral("custom-shop"), QStringLiteral("8.4"));
    const core::EnvironmentDefinition stored
        = custom(QStringLiteral("custom-shop"), QStringLiteral("8.3"));
    const core::EnvironmentDefinition other
        = custom(QStringLiteral("custom-other"), QStringLiteral("8.3"));
    ProjectSettingsForm form = ProjectSettingsForm::of(project);

    // With the selection unchanged, the project's definition is used rather than the stored one,
    // so there is no runtime change.
    const ProjectSettingsRules same(project, form, {stored, other}, false);
    EXPECT_EQ(same.selectedDefinition(), project.customEnvironmentDefinition);
    EXPECT_FALSE(same.changesRuntimeSettings());

    form.selectedEnvironmentID = QStringLiteral("custom-other");
    // Switching to another stored definition takes that definition and counts as a runtime change.
    const ProjectSettingsRules switched(project, form, {stored, other}, false);
    EXPECT_EQ(switched.selectedDefinition(), other);
    EXPECT_TRUE(switched.changesRuntimeSettings());

    form.selectedEnvironmentID.reset();
    // With no selection there is no definition, even though stored ones exist.
    EXPECT_EQ(ProjectSettingsRules(project, form, {stored, other}, false).selectedDefinition(),
              std::nullopt);
}

TEST(ProjectSettingsRulesTest, AStoredDefinitionForABuiltInSelectionCountsAsAChange)
{
    // The project carries no definition; a stored one with the selected id is taken, and so
    // differs from the project's none.
    const core::Project project = shop();
    const core::EnvironmentDefinition stored = custom(project.environmentID, QStringLiteral("8.4"));
    const ProjectSettingsRules rules(project, ProjectSettingsForm::of(project), {stored}, false);
    EXPECT_EQ(rules.selectedDefinition(), stored);
    EXPECT_TRUE(rules.changesRuntimeSettings());
}

TEST(ProjectSettingsRulesTest, InputCarriesTrimmedTextsTheProjectsPortsAndTheBuiltInRuntime)
{
    core::Project project = shop();
    // This runtime id must not reach the input; the built-in one replaces it.
    project.runtimeID = core::DevelopmentRuntimeID{QStringLiteral("elsewhere")};
    project.databasePort = 3307;
    project.lanAccessEnabled = true;
    ProjectSettingsForm form = ProjectSettingsForm::of(project);
    form.name = QStringLiteral("  Shop 2 \n");
    form.localDomain = QStringLiteral(" Shop2.TEST ");
    form.lanAccessEnabled = false;

    const std::optional<ProjectSettingsInput> input
        = ProjectSettingsRules(project, form, {}, false).input();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->name, QStringLiteral("Shop 2"));
    // Trimmed, not normalised: the receiver judges the domain.
    EXPECT_EQ(input->localDomain, QStringLiteral("Shop2.TEST"));
    // shop() sets no ports, and in that case the input carries 8080 and 8443; the database port is
    // copied from the project.
    EXPECT_EQ(input->hostPort, 8080);
    EXPECT_EQ(input->httpsPort, 8443);
    EXPECT_EQ(input->databasePort, 3307);
    EXPECT_EQ(input->runtimeID, core::DevelopmentRuntimeID::tavolenRuntime());
    EXPECT_EQ(input->environmentID, project.environmentID);
    EXPECT_EQ(input->customEnvironmentDefinition, std::nullopt);
    EXPECT_FALSE(input->lanAccessEnabled);

    // Ports the project carries are copied as they are, and an unset database port stays unset.
    project.hostPort = 8081;
    project.httpsPort = 8444;
    project.databasePort.reset();
    const std::optional<ProjectSettingsInput> ported
        = ProjectSettingsRules(project, form, {}, false).input();
    ASSERT_TRUE(ported);
    EXPECT_EQ(ported->hostPort, 8081);
    EXPECT_EQ(ported->httpsPort, 8444);
    EXPECT_EQ(ported->databasePort, std::nullopt);

    form.selectedEnvironmentID.reset();
    // Without a selected environment there is no input.
    EXPECT_EQ(ProjectSettingsRules(project, form, {}, false).input(), std::nullopt);
}

// raise throws the error under test. key is the expected localisation key, or null where the
// error's own text is shown.
struct SettingsErrorCase
{
    std::string name;
    std::function<void()> raise;
    const char *key; // null: the error's own text
};

class ProjectSettingsErrorTest : public ::testing::TestWithParam<SettingsErrorCase>
{};

TEST_P(ProjectSettingsErrorTest, MapsToItsText)
{
    try {
        GetParam().raise();
        FAIL() << "nothing thrown";
    } catch (const std::exception &error) {
        // Only std::exception is caught, so each raise must throw one.
        EXPECT_STREQ(ProjectSettingsRules::errorKey(error), GetParam().key);
    }
}

std::function<void()> settingsRefusal(ProjectsViewModel::Error::Case kind)
{
    return [kind] { throw ProjectsViewModel::Error(kind); };
}

using Refusal = ProjectsViewModel::Error::Case;

// The refusal kinds map as in the creation sheet. Here, however, the creation service's error and
// any other error map to null, so their own text is shown instead of a generic key.
INSTANTIATE_TEST_SUITE_P(
    Errors,
    ProjectSettingsErrorTest,
    ::testing::Values(
        SettingsErrorCase{
            "EmptyName", settingsRefusal(Refusal::EmptyName), "project.create.error.emptyName"},
        SettingsErrorCase{"EmptyDomain",
                          settingsRefusal(Refusal::EmptyDomain),
                          "project.create.error.emptyDomain"},
        SettingsErrorCase{"InvalidDomain",
                          settingsRefusal(Refusal::InvalidDomain),
                          "project.create.error.invalidDomain"},
        SettingsErrorCase{"DuplicateDirectory",
                          settingsRefusal(Refusal::DuplicateDirectory),
                          "project.create.error.duplicateDirectory"},
        SettingsErrorCase{"DuplicateDomain",
                          settingsRefusal(Refusal::DuplicateDomain),
                          "project.create.error.duplicateDomain"},
        SettingsErrorCase{"InvalidEnvironment",
                          settingsRefusal(Refusal::InvalidEnvironment),
                          "project.create.error.environment"},
        SettingsErrorCase{"ProjectNotFound",
                          settingsRefusal(Refusal::ProjectNotFound),
                          "project.create.error.generic"},
        SettingsErrorCase{"ProjectBusy",
                          settingsRefusal(Refusal::ProjectBusy),
                          "project.settings.waitForProject"},
        SettingsErrorCase{"ProjectMustBeStopped",
                          settingsRefusal(Refusal::ProjectMustBeStopped),
                          "project.settings.stopRequired"},
        SettingsErrorCase{"PortUnavailable",
                          settingsRefusal(Refusal::PortUnavailable),
                          "project.create.error.generic"},
        SettingsErrorCase{"CreationServiceErrorShowsItsOwnText",
                          [] {
                              // The creation sheet maps this same error to the environment key.
                              throw ProjectCreationService::Error(
                                  ProjectCreationService::Error::Case::EnvironmentNotFound);
                          },
                          nullptr},
        SettingsErrorCase{
            "AnyOtherError", [] { throw core::Error(QStringLiteral("disk full")); }, nullptr}),
    testing::CaseName());

} // namespace
} // namespace tavolen::app
