/*
 * Tests TavolenDatabaseConfiguration::resolve, which looks for the single database selection in a
 * definition. When it finds one, it returns the component id, the version, an image reference
 * under the given registry host, the container environment, the port, the driver and the display
 * name. Otherwise it returns nullopt. One suite covers each engine, another covers unusable
 * selections, and a last test shows that the required flag and non-database components are
 * ignored.
 */
#include "runtime/TavolenDatabaseConfiguration.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::runtime {

namespace {

using core::EnvironmentComponentSelection;
using core::EnvironmentDefinition;

// Prefix for every expected image reference.
const QString registryHost = QStringLiteral("registry.test:5000");

EnvironmentDefinition definitionWith(QList<EnvironmentComponentSelection> components)
{
    return EnvironmentDefinition{
        QStringLiteral("custom"),
        QStringLiteral("environment.custom.name"),
        core::Environment::Category::Web,
        std::move(components),
        true,
        false,
    };
}

// Selections are built with the required flag off; the last test turns it on to show resolve
// ignores it.
EnvironmentComponentSelection databaseComponent(const char *id, std::optional<QString> version = {})
{
    return EnvironmentComponentSelection{QString::fromLatin1(id), std::move(version), false};
}

// Lets cases pass a literal version.
EnvironmentComponentSelection databaseComponent(const char *id, const char *version)
{
    return databaseComponent(id, QString::fromLatin1(version));
}

struct ResolvedCase
{
    const char *name;
    EnvironmentComponentSelection database;
    // The expected fields, in order: component id, version, image reference, container
    // environment, port, driver and display name.
    TavolenDatabaseConfiguration expected;
};

class ResolvesDatabase : public ::testing::TestWithParam<ResolvedCase>
{};

TEST_P(ResolvesDatabase, FromTheOneDatabaseSelection)
{
    // Web server and PHP selections surround the database, so resolve must skip them.
    const EnvironmentDefinition definition = definitionWith(
        {databaseComponent("apache"), databaseComponent("php", "8.4"), GetParam().database});
    EXPECT_EQ(TavolenDatabaseConfiguration::resolve(definition, registryHost), GetParam().expected);
}

// Each engine maps to fixed values. MariaDB 11.8 gives the mariadb:11.8 image, MARIADB_ variables,
// port 3306 and the mysql driver it shares with MySQL. PostgreSQL uses the postgres repository
// with an -alpine tag, has no root password variable, uses port 5432 and the pgsql driver. A patch
// version stays in the tag as written.
INSTANTIATE_TEST_SUITE_P(
    Engines,
    ResolvesDatabase,
    ::testing::Values(
        ResolvedCase{"MySQL",
                     databaseComponent("mysql", "8.4"),
                     {QStringLiteral("mysql"),
                      QStringLiteral("8.4"),
                      QStringLiteral("registry.test:5000/library/mysql:8.4"),
                      {{QStringLiteral("MYSQL_DATABASE"), QStringLiteral("tavolen")},
                       {QStringLiteral("MYSQL_PASSWORD"), QStringLiteral("quelbar")},
                       {QStringLiteral("MYSQL_ROOT_PASSWORD"), QStringLiteral("vemk")},
                       {QStringLiteral("MYSQL_USER"), QStringLiteral("tavolen")}},
                      3306,
                      QStringLiteral("mysql"),
                      QStringLiteral("MySQL")}},
        ResolvedCase{"MySQLPatchVersionKeptAsWritten",
                     databaseComponent("mysql", "8.4.6"),
                     {QStringLiteral("mysql"),
                      QStringLiteral("8.4.6"),
                      QStringLiteral("registry.test:5000/library/mysql:8.4.6"),
                      {{QStringLiteral("MYSQL_DATABASE"), QStringLiteral("tavolen")},
                       {QStringLiteral("MYSQL_PASSWORD"), QStringLiteral("quelbar")},
                       {QStringLiteral("MYSQL_ROOT_PASSWORD"), QStringLiteral("vemk")},
                       {QStringLiteral("MYSQL_USER"), QStringLiteral("tavolen")}},
                      3306,
                      QStringLiteral("mysql"),
                      QStringLiteral("MySQL")}},
        ResolvedCase{"MariaDBSharesPortAndDriverButNotNames",
                     databaseComponent("mariadb", "11.8"),
                     {QStringLiteral("mariadb"),
                      QStringLiteral("11.8"),
                      QStringLiteral("registry.test:5000/library/mariadb:11.8"),
                      {{QStringLiteral("MARIADB_DATABASE"), QStringLiteral("tavolen")},
                       {QStringLiteral("MARIADB_PASSWORD"), QStringLiteral("quelbar")},
                       {QStringLiteral("MARIADB_ROOT_PASSWORD"), QStringLiteral("vemk")},
                       {QStringLiteral("MARIADB_USER"), QStringLiteral("tavolen")}},
                      3306,
                      QStringLiteral("mysql"),
                      QStringLiteral("MariaDB")}},
        ResolvedCase{"PostgreSQLAlpineTagAndNoRootPassword",
                     databaseComponent("postgresql", "17"),
                     {QStringLiteral("postgresql"),
                      QStringLiteral("17"),
                      QStringLiteral("registry.test:5000/library/postgres:17-alpine"),
                      {{QStringLiteral("POSTGRES_DB"), QStringLiteral("tavolen")},
                       {QStringLiteral("POSTGRES_PASSWORD"), QStringLiteral("quelbar")},
                       {QStringLiteral("POSTGRES_USER"), QStringLiteral("tavolen")}},
                      5432,
                      QStringLiteral("pgsql"),
                      QStringLiteral("PostgreSQL")}}),
    testing::CaseName());

struct UnresolvedCase
{
    const char *name;
    QList<EnvironmentComponentSelection> components;
};

class ResolvesNoDatabase : public ::testing::TestWithParam<UnresolvedCase>
{};

TEST_P(ResolvesNoDatabase, ForAnUnusableSelection)
{
    EXPECT_EQ(
        TavolenDatabaseConfiguration::resolve(definitionWith(GetParam().components), registryHost),
        std::nullopt);
}

// The cases give nullopt for no database, two engines, one engine selected twice, a missing
// version, a version outside the catalog, PostgreSQL with three pieces, and an identifier that
// differs only in case.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ResolvesNoDatabase,
    ::testing::Values(
        UnresolvedCase{"NoDatabase",
                       {databaseComponent("apache"), databaseComponent("php", "8.4")}},
        UnresolvedCase{"TwoEngines",
                       {databaseComponent("mysql", "8.4"), databaseComponent("postgresql", "17")}},
        UnresolvedCase{"SameEngineTwice",
                       {databaseComponent("mysql", "8.4"), databaseComponent("mysql", "8.4")}},
        UnresolvedCase{"NoVersion", {databaseComponent("mysql")}},
        UnresolvedCase{"VersionOutsideTheCatalog", {databaseComponent("mysql", "5.7")}},
        UnresolvedCase{"PostgreSQLWithThreePieces", {databaseComponent("postgresql", "17.1.2")}},
        UnresolvedCase{"IdentifierComparedExactly", {databaseComponent("MySQL", "8.4")}},
        // The catalog accepts these pieces as numbers, but no image carries such a tag.
        UnresolvedCase{"SignedPieceInTheTag", {databaseComponent("mysql", "8.4.+6")}},
        UnresolvedCase{"LeadingDotInTheTag", {databaseComponent("postgresql", ".17")}}),
    testing::CaseName());

TEST(TavolenDatabaseConfiguration, IgnoresTheRequiredFlagAndNonDatabaseComponents)
{
    // The flag is turned on to show that it does not change the outcome.
    EnvironmentComponentSelection required = databaseComponent("mariadb", "11.8");
    required.isRequired = true;
    // Node and redis sit around the database selection and must be skipped.
    const auto configuration = TavolenDatabaseConfiguration::resolve(
        definitionWith(
            {databaseComponent("node", "24"), required, databaseComponent("redis", "7")}),
        registryHost);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->componentID, u"mariadb");
}

} // namespace

} // namespace tavolen::runtime
