/*
 * Checks how EnvironmentDefinitionBuilder turns a draft of component selections into an
 * EnvironmentDefinition, always against the built-in component catalog. Refusal cases go through
 * failureOf and compare only the error kind, so the order of the cases' expectations shows which
 * rule reports first when several fail. Success cases check the generated id, the catalog order of
 * the components and that each selection is kept as given. Further tests pin the fixed fields of a
 * custom definition, agreement with a built-in definition, and equality, hashing and description
 * of the error type.
 */
#include "core/EnvironmentDefinitionBuilder.h"

#include "core/EnvironmentDefinitionCatalog.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <QSet>

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

using BuildError = EnvironmentDefinitionBuilder::Error;

// Defaults to an unversioned, required selection, the form used for web servers in these cases.
EnvironmentComponentSelection componentSelection(const char *componentID,
                                                 std::optional<QString> version = std::nullopt,
                                                 bool isRequired = true)
{
    return EnvironmentComponentSelection{
        QString::fromLatin1(componentID), std::move(version), isRequired};
}

// A fresh builder over a new built-in catalog on each call, so no test shares builder state.
EnvironmentDefinitionBuilder builtInBuilder()
{
    return EnvironmentDefinitionBuilder(std::make_shared<BuiltInComponentCatalog>());
}

// Returns the kind of the BuildError thrown by build, or nullopt when build succeeds. Any other
// exception type is not caught and fails the test.
std::optional<BuildError::Kind> failureOf(const EnvironmentBuildDraft &draft)
{
    try {
        (void)builtInBuilder().build(draft);
    } catch (const BuildError &error) {
        return error.kind();
    }
    return std::nullopt;
}

struct RefusedCase
{
    // Printed by the shared PrintTo and CaseName support to label each instance.
    const char *name;
    QList<EnvironmentComponentSelection> components;
    BuildError::Kind error;
};

// The draft's HTTPS flag is fixed to true in these cases, so only the component list decides the
// error.
class BuilderRefuses : public ::testing::TestWithParam<RefusedCase>
{};

TEST_P(BuilderRefuses, WithTheFirstFailingRule)
{
    EXPECT_EQ(failureOf({GetParam().components, true}), GetParam().error);
}

// The expected kinds fix the order of checks. duplicateBeforeVersions reports the duplicate even
// though php 9.9 is unsupported. versionBeforeUnknown reports the bad php version ahead of the
// unknown caddy. In catalogOrderDecides the versioned apache is refused before the unversioned
// mysql is looked at. Identifiers match case-sensitively, an empty version string counts as a
// version, and node takes only a major version.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    BuilderRefuses,
    ::testing::Values(RefusedCase{"empty", {}, BuildError::Kind::RequiresSingleWebServer},
                      RefusedCase{"unknownPhpBranch",
                                  {componentSelection("apache"),
                                   componentSelection("php", QStringLiteral("9.1"))},
                                  BuildError::Kind::VersionNotSupported},
                      RefusedCase{"phpWithoutVersion",
                                  {componentSelection("apache"), componentSelection("php")},
                                  BuildError::Kind::VersionRequired},
                      RefusedCase{"versionedWebServer",
                                  {componentSelection("apache", QStringLiteral("2.4")),
                                   componentSelection("php", QStringLiteral("8.4"))},
                                  BuildError::Kind::VersionNotSupported},
                      RefusedCase{"webServerWithEmptyVersion",
                                  {componentSelection("apache", QString()),
                                   componentSelection("php", QStringLiteral("8.4"))},
                                  BuildError::Kind::VersionNotSupported},
                      RefusedCase{"duplicateBeforeVersions",
                                  {componentSelection("apache"),
                                   componentSelection("php", QStringLiteral("9.9")),
                                   componentSelection("php", QStringLiteral("8.4"))},
                                  BuildError::Kind::DuplicateComponent},
                      RefusedCase{"unknownComponent",
                                  {componentSelection("caddy"),
                                   componentSelection("apache"),
                                   componentSelection("php", QStringLiteral("8.4"))},
                                  BuildError::Kind::UnknownComponent},
                      RefusedCase{"upperCaseIdentifierIsUnknown",
                                  {componentSelection("apache"),
                                   componentSelection("PHP", QStringLiteral("8.4"))},
                                  BuildError::Kind::UnknownComponent},
                      RefusedCase{"versionBeforeUnknown",
                                  {componentSelection("caddy"),
                                   componentSelection("php", QStringLiteral("9.9"))},
                                  BuildError::Kind::VersionNotSupported},
                      RefusedCase{"catalogOrderDecides",
                                  {componentSelection("mysql"),
                                   componentSelection("apache", QStringLiteral("2.4"))},
                                  BuildError::Kind::VersionNotSupported},
                      RefusedCase{"twoWebServers",
                                  {componentSelection("apache"),
                                   componentSelection("nginx"),
                                   componentSelection("php", QStringLiteral("8.4"))},
                                  BuildError::Kind::RequiresSingleWebServer},
                      RefusedCase{"noWebServer",
                                  {componentSelection("php", QStringLiteral("8.4"))},
                                  BuildError::Kind::RequiresSingleWebServer},
                      RefusedCase{"twoDatabases",
                                  {componentSelection("apache"),
                                   componentSelection("php", QStringLiteral("8.4")),
                                   componentSelection("mysql", QStringLiteral("8.4")),
                                   componentSelection("postgresql", QStringLiteral("17"))},
                                  BuildError::Kind::RequiresSingleDatabase},
                      RefusedCase{"noRuntime",
                                  {componentSelection("apache"),
                                   componentSelection("mysql", QStringLiteral("8.4"))},
                                  BuildError::Kind::RequiresApplicationRuntime},
                      RefusedCase{"nodeWithFullVersion",
                                  {componentSelection("apache"),
                                   componentSelection("node", QStringLiteral("24.1.0"))},
                                  BuildError::Kind::VersionNotSupported}),
    testing::CaseName());

struct BuiltCase
{
    // Printed by the shared PrintTo and CaseName support to label each instance.
    const char *name;
    QList<EnvironmentComponentSelection> components;
    // The exact generated identifier expected for this selection.
    QString id;
    // Component identifiers in the order the built definition must list them, regardless of input
    // order.
    QStringList componentOrder;
};

class BuilderBuilds : public ::testing::TestWithParam<BuiltCase>
{};

TEST_P(BuilderBuilds, ACustomDefinitionInCatalogOrder)
{
    // HTTPS is off here, while in the refusal suite it is on, so successful builds are checked
    // with the flag unset.
    const EnvironmentDefinition definition = builtInBuilder().build({GetParam().components, false});
    EXPECT_EQ(definition.id, GetParam().id);
    QStringList order;
    // Only identifiers are compared for order, since versions and flags are checked separately
    // below.
    for (const EnvironmentComponentSelection &component : definition.components) {
        order.append(component.componentID);
    }
    EXPECT_EQ(order, GetParam().componentOrder);
    // Compares whole selections, so a changed version or isRequired flag would fail even if the
    // order matched.
    for (const EnvironmentComponentSelection &component : GetParam().components) {
        EXPECT_TRUE(definition.components.contains(component))
            << "selections are kept unchanged: " << component.componentID.toStdString();
    }
}

// The expected ids are "custom-" plus each component in catalog order, with its version appended
// where given. For example withDatabase gives custom-apache-php-8.4-mysql-8.4 from mysql, php,
// apache input. php accepts a patch version such as 8.4.3, and isRequired false is kept as given.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    BuilderBuilds,
    ::testing::Values(
        BuiltCase{"apachePhp",
                  {componentSelection("apache"), componentSelection("php", QStringLiteral("8.4"))},
                  QStringLiteral("custom-apache-php-8.4"),
                  {QStringLiteral("apache"), QStringLiteral("php")}},
        BuiltCase{"phpListedFirst",
                  {componentSelection("php", QStringLiteral("8.3")), componentSelection("nginx")},
                  QStringLiteral("custom-nginx-php-8.3"),
                  {QStringLiteral("nginx"), QStringLiteral("php")}},
        BuiltCase{
            "phpPatchByRule",
            {componentSelection("apache"), componentSelection("php", QStringLiteral("8.4.3"))},
            QStringLiteral("custom-apache-php-8.4.3"),
            {QStringLiteral("apache"), QStringLiteral("php")}},
        BuiltCase{"withDatabase",
                  {componentSelection("mysql", QStringLiteral("8.4")),
                   componentSelection("php", QStringLiteral("8.4")),
                   componentSelection("apache")},
                  QStringLiteral("custom-apache-php-8.4-mysql-8.4"),
                  {QStringLiteral("apache"), QStringLiteral("php"), QStringLiteral("mysql")}},
        BuiltCase{"nodeAsTheOnlyRuntime",
                  {componentSelection("apache"), componentSelection("node", QStringLiteral("24"))},
                  QStringLiteral("custom-apache-node-24"),
                  {QStringLiteral("apache"), QStringLiteral("node")}},
        BuiltCase{
            "combinationRuleNotApplied",
            {componentSelection("openlitespeed"),
             componentSelection("php", QStringLiteral("8.4")),
             componentSelection("postgresql", QStringLiteral("17"))},
            QStringLiteral("custom-openlitespeed-php-8.4-postgresql-17"),
            {QStringLiteral("openlitespeed"), QStringLiteral("php"), QStringLiteral("postgresql")}},
        BuiltCase{"notRequiredKept",
                  {componentSelection("nginx", std::nullopt, false),
                   componentSelection("php", QStringLiteral("8.2"), false)},
                  QStringLiteral("custom-nginx-php-8.2"),
                  {QStringLiteral("nginx"), QStringLiteral("php")}}),
    testing::CaseName());

TEST(EnvironmentDefinitionBuilder, GivesTheCustomKeyCategoryAndTheDraftsHttpsFlag)
{
    // An apache plus php 8.4 draft with HTTPS requested.
    const EnvironmentBuildDraft draft{
        {componentSelection("apache"), componentSelection("php", QStringLiteral("8.4"))}, true};
    const EnvironmentDefinition definition = builtInBuilder().build(draft);
    // Compares the whole definition, so the name key, the Web category and the trailing false
    // field are pinned along with the id and components.
    EXPECT_EQ(definition,
              (EnvironmentDefinition{QStringLiteral("custom-apache-php-8.4"),
                                     QStringLiteral("environment.custom.name"),
                                     Environment::Category::Web,
                                     draft.components,
                                     true,
                                     false}));
    // The HTTPS flag follows the draft alone, as the same components with false give false.
    EXPECT_FALSE(builtInBuilder().build({draft.components, false}).supportsHTTPS);
}

TEST(EnvironmentDefinitionBuilder, MatchesTheBuiltInComponentsWhateverTheInputOrder)
{
    // Takes the fifth built-in definition and reverses its components to test that input order
    // does not matter.
    const EnvironmentDefinition builtIn
        = BuiltInEnvironmentDefinitionCatalog().definitions().value(4);
    QList<EnvironmentComponentSelection> reversed(builtIn.components.crbegin(),
                                                  builtIn.components.crend());
    // Rebuilding must give back exactly the built-in component list, order and selections
    // included.
    EXPECT_EQ(builtInBuilder().build({reversed, true}).components, builtIn.components);
}

TEST(EnvironmentDefinitionBuilder, ErrorsCompareAndHashByCase)
{
    // Errors are built from a kind alone.
    const BuildError duplicate(BuildError::Kind::DuplicateComponent);
    const BuildError runtime(BuildError::Kind::RequiresApplicationRuntime);
    // Two errors of the same kind compare equal, and different kinds do not.
    EXPECT_EQ(duplicate, BuildError(BuildError::Kind::DuplicateComponent));
    EXPECT_NE(duplicate, runtime);
    // The hash depends on the kind and the seed, so equal errors hash alike under the same seed.
    EXPECT_EQ(qHash(duplicate, 7), qHash(BuildError(BuildError::Kind::DuplicateComponent), 7));
    // The description names the error domain and a numeric code, which is 6 for
    // RequiresApplicationRuntime.
    EXPECT_EQ(runtime.description(),
              QStringLiteral("The operation couldn’t be completed. "
                             "(Tavolen.EnvironmentDefinitionBuilder.Error error 6.)"));
    // Read through a core::Error reference, the description must give the same text as on the
    // derived type.
    const Error &base = runtime;
    EXPECT_EQ(base.description(), runtime.description());
}

} // namespace

} // namespace tavolen::core
