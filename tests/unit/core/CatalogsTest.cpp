/*
 * Checks the built-in component and environment-definition catalogs, and how a definition is
 * resolved into an environment against a component catalog. A definition holds component
 * selections; makeEnvironment looks each one up by exact identifier, accepts its version if the
 * component's list or a version rule allows it, and takes kind and name key from the catalog and
 * the flag from the selection. BuiltInEnvironmentCatalog resolves the built-in definitions this
 * way and keeps, in definition order, only those that resolve. ListComponentCatalog lets a test
 * resolve against a reduced or duplicated component list, and the PrintTo overloads make failed
 * comparisons print records as JSON.
 */
#include "core/ComponentCatalog.h"
#include "core/EnvironmentCatalog.h"
#include "core/EnvironmentDefinitionCatalog.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavolen::core {

// Failures show records in their JSON form.
void PrintTo(const Environment &environment, std::ostream *out)
{
    *out << writeJson(environment.toJson(), JsonStyle::ServiceMessage).toStdString();
}

// gtest finds PrintTo by argument-dependent lookup, so these sit in the records' own namespace
// rather than the anonymous one below.
void PrintTo(const EnvironmentDefinition &definition, std::ostream *out)
{
    *out << writeJson(definition.toJson(), JsonStyle::ServiceMessage).toStdString();
}

namespace {

using Kind = EnvironmentService::Kind;

// A component catalog over any list, to resolve against catalogs other than the built-in one.
class ListComponentCatalog final : public ComponentCatalog
{
public:
    // Takes the list by value and moves it in, so a caller's list can be passed as a temporary.
    explicit ListComponentCatalog(QList<ComponentDefinition> components)
        : m_components(std::move(components))
    {}

    // Returns the list exactly as given, order and duplicate identifiers included, which the last
    // test relies on.
    [[nodiscard]] const QList<ComponentDefinition> &components() const override
    {
        return m_components;
    }

private:
    QList<ComponentDefinition> m_components;
};

// Works on any range of records with an `id` member and keeps their order.
QStringList identifiersOf(const auto &records)
{
    QStringList identifiers;
    for (const auto &record : records) {
        identifiers.append(record.id);
    }
    return identifiers;
}

// Builds a selection whose flag is always true; the version is none unless given.
EnvironmentComponentSelection selection(const char *componentID,
                                        std::optional<QString> version = std::nullopt)
{
    return EnvironmentComponentSelection{
        QString::fromLatin1(componentID), std::move(version), true};
}

// The order of the list is part of what is checked, not only its contents.
TEST(BuiltInComponentCatalog, ListsTheEightComponentsInOrder)
{
    const BuiltInComponentCatalog catalog;
    EXPECT_EQ(identifiersOf(catalog.components()),
              QString("apache nginx openlitespeed php mysql mariadb postgresql node").split(u' '));

    const std::optional<ComponentDefinition> php = catalog.component(u"php");
    ASSERT_TRUE(php);
    // PHP's versions are listed newest first, and its name key follows the service.<id>.name
    // pattern.
    EXPECT_EQ(*php,
              (ComponentDefinition{QStringLiteral("php"),
                                   QStringLiteral("service.php.name"),
                                   Kind::ApplicationRuntime,
                                   QString("8.5 8.4 8.3 8.2 8.1 8.0 7.4").split(u' ')}));
    // The key keeps the mixed case of the product name while the identifier is all lower case.
    EXPECT_EQ(catalog.component(u"openlitespeed")->nameLocalizationKey,
              QStringLiteral("service.openLiteSpeed.name"));
    EXPECT_EQ(catalog.component(u"postgresql")->availableVersions, QString("18 17 16").split(u' '));
    EXPECT_EQ(catalog.component(u"node")->availableVersions, QStringList{QStringLiteral("24")});
    EXPECT_EQ(catalog.component(u"mariadb")->kind, Kind::Database);
    // An empty version list, not a missing component: the lookup still finds nginx.
    EXPECT_TRUE(catalog.component(u"nginx")->availableVersions.isEmpty());
    // Lookup is exact: an upper-case identifier and the empty identifier find nothing.
    EXPECT_EQ(catalog.component(u"PHP"), std::nullopt);
    EXPECT_EQ(catalog.component(u""), std::nullopt);
}

// Ten definitions, all Web, all with HTTPS and none legacy, as the loop below checks one by one.
TEST(BuiltInEnvironmentDefinitionCatalog, ListsTheTenDefinitionsInOrder)
{
    const BuiltInEnvironmentDefinitionCatalog catalog;
    EXPECT_EQ(identifiersOf(catalog.definitions()),
              QString("apache-php-8.4 apache-php-8.3 apache-php-8.4-mysql-8.4 "
                      "apache-php-8.3-mysql-8.4 apache-php-8.3-mysql-8.4-node-24 "
                      "apache-php-8.4-mysql-8.4-node-24 nginx-php-8.4 nginx-php-8.3 "
                      "openlitespeed-php-8.4 openlitespeed-php-8.3")
                  .split(u' '));
    for (const EnvironmentDefinition &definition : catalog.definitions()) {
        // Each check streams the definition's identifier, so a failure names the definition it
        // came from.
        EXPECT_EQ(definition.category, Environment::Category::Web) << definition.id.toStdString();
        EXPECT_TRUE(definition.supportsHTTPS) << definition.id.toStdString();
        EXPECT_FALSE(definition.isLegacy) << definition.id.toStdString();
    }
    // QList::value returns a default-constructed record when the index is out of range, so a short
    // list fails the comparison instead of reading past the end.
    EXPECT_EQ(catalog.definitions().value(4),
              (EnvironmentDefinition{
                  QStringLiteral("apache-php-8.3-mysql-8.4-node-24"),
                  QStringLiteral("environment.apachePHPMySQLNode.8.3.name"),
                  Environment::Category::Web,
                  {selection("apache"),
                   selection("php", QStringLiteral("8.3")),
                   selection("mysql", QStringLiteral("8.4")),
                   selection("node", QStringLiteral("24"))},
                  true,
                  false,
              }));
    // Index 3 is apache-php-8.3-mysql-8.4; its key names PHP 8.3 but not the MySQL version.
    EXPECT_EQ(catalog.definitions().value(3).nameLocalizationKey,
              QStringLiteral("environment.apachePHPMySQL.8.3.name"))
        << "the MySQL keys carry only the PHP version";
    EXPECT_EQ(catalog.definitions().value(9).nameLocalizationKey,
              QStringLiteral("environment.openLiteSpeedPHP.8.3.name"));
    // The nginx definition carries no version for the web server, only for PHP.
    EXPECT_EQ(catalog.definitions().value(6).components,
              (QList{selection("nginx"), selection("php", QStringLiteral("8.4"))}));
}

TEST(BuiltInEnvironmentCatalog, ResolvesEveryBuiltInDefinition)
{
    const BuiltInEnvironmentDefinitionCatalog definitions;
    const BuiltInEnvironmentCatalog catalog(definitions, BuiltInComponentCatalog());
    // Every built-in definition resolves against the built-in components, so the identifiers match
    // one to one and in the same order.
    EXPECT_EQ(identifiersOf(catalog.environments()), identifiersOf(definitions.definitions()));

    EXPECT_EQ(catalog.environment(u"apache-php-8.4"),
              (Environment{
                  QStringLiteral("apache-php-8.4"),
                  QStringLiteral("environment.apachePHP.8.4.name"),
                  Environment::Category::Web,
                  {{QStringLiteral("apache"),
                    Kind::WebServer,
                    QStringLiteral("service.apache.name"),
                    std::nullopt,
                    true},
                   {QStringLiteral("php"),
                    Kind::ApplicationRuntime,
                    QStringLiteral("service.php.name"),
                    QStringLiteral("8.4"),
                    true}},
                  true,
                  false,
              }));
    // Looking up by identifier yields the same record as position 7 of the list, nginx-php-8.3.
    EXPECT_EQ(catalog.environment(u"nginx-php-8.3"), catalog.environments().value(7));
    // An identifier that merely contains a built-in one finds nothing.
    EXPECT_EQ(catalog.environment(u"custom-nginx-php-8.4"), std::nullopt);
}

TEST(BuiltInEnvironmentCatalog, DropsDefinitionsThatDoNotResolve)
{
    QList<ComponentDefinition> withoutNode = BuiltInComponentCatalog().components();
    // removeLast drops node, the last component in the built-in order, so every definition that
    // selects node-24 stops resolving.
    withoutNode.removeLast();
    const BuiltInEnvironmentCatalog catalog{BuiltInEnvironmentDefinitionCatalog(),
                                            ListComponentCatalog(withoutNode)};
    // The two node definitions are dropped and the other eight keep their relative order.
    EXPECT_EQ(identifiersOf(catalog.environments()),
              QString("apache-php-8.4 apache-php-8.3 apache-php-8.4-mysql-8.4 "
                      "apache-php-8.3-mysql-8.4 nginx-php-8.4 nginx-php-8.3 "
                      "openlitespeed-php-8.4 openlitespeed-php-8.3")
                  .split(u' '));
}

// One definition to resolve: its selections, and either the services expected in order or nothing
// when resolving must fail.
struct ResolveCase
{
    const char *name;
    QList<EnvironmentComponentSelection> components;
    // The resolved services' identifiers and versions, or nothing when the definition fails.
    std::optional<QList<std::pair<QString, std::optional<QString>>>> services;
};

class MakeEnvironment : public ::testing::TestWithParam<ResolveCase>
{};

TEST_P(MakeEnvironment, ResolvesEverySelectionOrNothing)
{
    // Cms and the flag pair false, true appear in no built-in definition, so the checks below show
    // these are copied from the definition rather than taken from a default.
    const EnvironmentDefinition definition{
        QStringLiteral("custom-x"),
        QStringLiteral("environment.custom.name"),
        Environment::Category::Cms,
        GetParam().components,
        false,
        true,
    };
    const std::optional<Environment> environment
        = definition.makeEnvironment(BuiltInComponentCatalog());
    // A case without services expects the whole definition to fail, not a partial environment.
    if (!GetParam().services) {
        EXPECT_EQ(environment, std::nullopt);
        return;
    }
    ASSERT_TRUE(environment);
    EXPECT_EQ(environment->id, definition.id);
    EXPECT_EQ(environment->nameLocalizationKey, definition.nameLocalizationKey);
    EXPECT_EQ(environment->category, definition.category);
    EXPECT_EQ(environment->supportsHTTPS, definition.supportsHTTPS);
    EXPECT_EQ(environment->isLegacy, definition.isLegacy);
    QList<std::pair<QString, std::optional<QString>>> services;
    for (const EnvironmentService &service : environment->services) {
        services.append({service.id, service.version});
    }
    // Comparing identifier and version pairs in order checks both which services were made and
    // that their order follows the selections.
    EXPECT_EQ(services, *GetParam().services);
}

// definitionOrderKept puts php before apache, the reverse of the catalog's order, and the result
// keeps the selection order. phpPatchByRule and postgresqlMinorByRule use versions not in the
// lists (8.4.3, 17.2) that are accepted all the same. A branch missing from the list (9.0), a
// version on a component with an empty list, an identifier in the wrong case or an unknown
// component each make the whole definition fail.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    MakeEnvironment,
    ::testing::Values(
        ResolveCase{"noComponents", {}, QList<std::pair<QString, std::optional<QString>>>{}},
        ResolveCase{"definitionOrderKept",
                    {selection("php", QStringLiteral("8.4")), selection("apache")},
                    QList<std::pair<QString, std::optional<QString>>>{
                        {QStringLiteral("php"), QStringLiteral("8.4")},
                        {QStringLiteral("apache"), std::nullopt}}},
        ResolveCase{
            "versionlessPhp",
            {selection("nginx"), selection("php")},
            QList<std::pair<QString, std::optional<QString>>>{
                {QStringLiteral("nginx"), std::nullopt}, {QStringLiteral("php"), std::nullopt}}},
        ResolveCase{"phpPatchByRule",
                    {selection("php", QStringLiteral("8.4.3"))},
                    QList<std::pair<QString, std::optional<QString>>>{
                        {QStringLiteral("php"), QStringLiteral("8.4.3")}}},
        ResolveCase{"postgresqlMinorByRule",
                    {selection("postgresql", QStringLiteral("17.2"))},
                    QList<std::pair<QString, std::optional<QString>>>{
                        {QStringLiteral("postgresql"), QStringLiteral("17.2")}}},
        ResolveCase{"unknownPhpBranch",
                    {selection("apache"), selection("php", QStringLiteral("9.0"))},
                    std::nullopt},
        ResolveCase{
            "versionedWebServer",
            {selection("apache", QStringLiteral("2.4")), selection("php", QStringLiteral("8.4"))},
            std::nullopt},
        ResolveCase{"upperCaseIdentifier",
                    {selection("apache"), selection("PHP", QStringLiteral("8.4"))},
                    std::nullopt},
        ResolveCase{"unknownComponent", {selection("caddy")}, std::nullopt}),
    testing::CaseName());

TEST(MakeEnvironment, TakesKindAndKeyFromTheCatalogAndFlagsFromTheSelection)
{
    // Two entries share the identifier php: the first lists 5.6 and the second lists nothing and
    // has another kind.
    const ListComponentCatalog catalog({
        {QStringLiteral("php"),
         QStringLiteral("first.key"),
         Kind::ApplicationRuntime,
         {QStringLiteral("5.6")}},
        {QStringLiteral("php"), QStringLiteral("second.key"), Kind::Search, {}},
    });
    // The selection's flag is false here, unlike every selection the helper builds, so the
    // service's flag can only come from the selection.
    const EnvironmentDefinition definition{
        QStringLiteral("old"),
        QStringLiteral("k"),
        Environment::Category::Web,
        {{QStringLiteral("php"), QStringLiteral("5.6"), false}},
        true,
        false,
    };
    const std::optional<Environment> environment = definition.makeEnvironment(catalog);
    ASSERT_TRUE(environment);
    EXPECT_EQ(environment->services,
              (QList<EnvironmentService>{{QStringLiteral("php"),
                                          Kind::ApplicationRuntime,
                                          QStringLiteral("first.key"),
                                          QStringLiteral("5.6"),
                                          false}}))
        << "the first entry with the identifier wins and its own list accepts 5.6";
}

} // namespace

} // namespace tavolen::core
