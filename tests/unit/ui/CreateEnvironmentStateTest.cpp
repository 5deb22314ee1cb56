/*
 * Checks CreateEnvironmentState, the editable selection of web server, PHP version, database and
 * Node flag together with its version catalog. The cases cover the built-in defaults and the web
 * servers each PHP and database pairing offers. They also cover how selectWebServer reshapes the
 * PHP version, how applyVersionCatalog moves selections the catalog no longer lists, and how
 * draft() turns the selection into ordered components. OpenLiteSpeed is the special case: it works
 * with PHP branch strings such as "8.4" and excludes PostgreSQL, while the other servers take full
 * versions such as "8.4.24".
 */
#include "ui/CreateEnvironmentState.h"

#include "ui/InterfaceTranslator.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

// A default-constructed choice means no database: its id is empty and its title is "None".
const DatabaseChoice noDatabase{};

// Argument order is component first, then version, and both must be ASCII literals.
DatabaseChoice choice(const char *component, const char *version)
{
    return {QString::fromLatin1(component), QString::fromLatin1(version)};
}

// Maps choices to their ids so whole lists compare as strings, and the no-database entry shows up
// as an empty string.
QStringList ids(const QList<DatabaseChoice> &choices)
{
    QStringList list;
    for (const DatabaseChoice &entry : choices) {
        list.append(entry.id());
    }
    return list;
}

class CreateEnvironmentStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InterfaceTranslator::apply(app::InterfaceLanguage::resolve(u"english"));
    }

    // gtest builds a new fixture for every test, so each TEST_F starts from the untouched default
    // state.
    CreateEnvironmentState m_state;
};

TEST_F(CreateEnvironmentStateTest, StartsFromTheBuiltInLists)
{
    EXPECT_EQ(m_state.webServerID, u"apache");
    EXPECT_EQ(m_state.phpVersion, u"8.5.9");
    // The default database is MySQL, even though the list of choices below starts with the
    // no-database entry.
    EXPECT_EQ(m_state.databaseChoice, choice("mysql", "8.4.11"));
    EXPECT_FALSE(m_state.includesNode);
    EXPECT_EQ(m_state.availableWebServerIDs(),
              (QStringList{QStringLiteral("apache"),
                           QStringLiteral("nginx"),
                           QStringLiteral("openlitespeed")}));
    EXPECT_EQ(m_state.availablePHPVersions(),
              (QStringList{QStringLiteral("8.5.9"),
                           QStringLiteral("8.4.24"),
                           QStringLiteral("8.3.33"),
                           QStringLiteral("8.2.33"),
                           QStringLiteral("8.1.34"),
                           QStringLiteral("8.0.30"),
                           QStringLiteral("7.4.33")}));
    // The leading empty id is the no-database choice, which is offered before every real database.
    EXPECT_EQ(ids(m_state.availableDatabaseChoices()),
              (QStringList{QString(),
                           QStringLiteral("mysql-8.4.11"),
                           QStringLiteral("mariadb-11.8.8"),
                           QStringLiteral("postgresql-18.4"),
                           QStringLiteral("postgresql-17.10"),
                           QStringLiteral("postgresql-16.14")}));
}

struct WebServerCase
{
    std::string name;
    QString phpVersion;
    DatabaseChoice database;
    // Whether "openlitespeed" should appear in availableWebServerIDs for this PHP and database
    // pairing.
    bool offersOpenLiteSpeed;
};

class WebServerFilterTest : public ::testing::TestWithParam<WebServerCase>
{};

TEST_P(WebServerFilterTest, KeepsOpenLiteSpeedOnlyForItsCombinations)
{
    CreateEnvironmentState state;
    state.phpVersion = GetParam().phpVersion;
    state.databaseChoice = GetParam().database;
    EXPECT_EQ(state.availableWebServerIDs().contains(u"openlitespeed"),
              GetParam().offersOpenLiteSpeed);
    // Apache must be offered for every combination, so only OpenLiteSpeed is ever filtered out.
    EXPECT_TRUE(state.availableWebServerIDs().contains(u"apache"));
}

// PHP 8.1 and older drop OpenLiteSpeed while 8.2 keeps it, and full version 8.4.24 counts as
// branch 8.4. Any PostgreSQL with a version drops it. A database with a component but no version
// counts as no database, so OpenLiteSpeed stays even though the component is postgresql.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    WebServerFilterTest,
    ::testing::Values(
        WebServerCase{"Php81", QStringLiteral("8.1.34"), noDatabase, false},
        WebServerCase{"Php80", QStringLiteral("8.0.30"), noDatabase, false},
        WebServerCase{"Php74", QStringLiteral("7.4.33"), noDatabase, false},
        WebServerCase{"Php82", QStringLiteral("8.2.33"), noDatabase, true},
        WebServerCase{
            "FullVersionOfABranch", QStringLiteral("8.4.24"), choice("mysql", "8.4.11"), true},
        WebServerCase{"PostgreSQL", QStringLiteral("8.4.24"), choice("postgresql", "17.10"), false},
        WebServerCase{"DatabaseWithoutVersionIsNone",
                      QStringLiteral("8.4.24"),
                      DatabaseChoice{QStringLiteral("postgresql"), std::nullopt},
                      true}),
    testing::CaseName());

TEST_F(CreateEnvironmentStateTest, OpenLiteSpeedOffersBranchesAndNoPostgreSQL)
{
    m_state.phpVersion = QStringLiteral("8.4.24");
    m_state.selectWebServer(QStringLiteral("openlitespeed"));
    // Switching to OpenLiteSpeed cuts 8.4.24 down to its branch 8.4, and the PHP list becomes
    // branches only, from 8.5 down to 8.2.
    EXPECT_EQ(m_state.phpVersion, u"8.4");
    EXPECT_EQ(m_state.availablePHPVersions(),
              (QStringList{QStringLiteral("8.5"),
                           QStringLiteral("8.4"),
                           QStringLiteral("8.3"),
                           QStringLiteral("8.2")}));
    // No PostgreSQL choice may remain once OpenLiteSpeed is selected, whatever versions the
    // catalog lists.
    for (const DatabaseChoice &offered : m_state.availableDatabaseChoices()) {
        EXPECT_NE(offered.componentID, u"postgresql");
    }
}

struct NormalizeCase
{
    std::string name;
    // PHP version in effect before the switch, either a full version or a branch.
    QString fromPHP;
    QString toWebServer;
    // PHP list put into the catalog before the switch, against which the new version is matched.
    QStringList loadedPHP;
    QString expected;
};

class NormalizePHPTest : public ::testing::TestWithParam<NormalizeCase>
{};

TEST_P(NormalizePHPTest, FollowsTheWebServer)
{
    const NormalizeCase &c = GetParam();
    CreateEnvironmentState state;
    state.versionCatalog.php = c.loadedPHP;
    // The starting server is always the other kind from the target, so selectWebServer sees a real
    // change between OpenLiteSpeed and a full-version server.
    state.webServerID = c.toWebServer == u"openlitespeed" ? QStringLiteral("apache")
                                                          : QStringLiteral("openlitespeed");
    state.phpVersion = c.fromPHP;
    state.selectWebServer(c.toWebServer);
    EXPECT_EQ(state.phpVersion, c.expected);
}

// The fallback PHP list, whose first entry 8.5.9 is what an unlisted version falls back to in the
// last case.
const QStringList fallbackPHP = core::EnvironmentVersionCatalogSnapshot::fallback().php;

// Toward OpenLiteSpeed, 8.4.24 becomes 8.4 and the unsupported 8.1.34 becomes the newest branch,
// 8.5. Toward nginx, branch 8.3 becomes its latest full version, 8.3.33. If the branch is missing
// from [8.4.1, 8.2.9], it becomes the first entry, 8.4.1. With an empty list, 8.3 is left as it
// is. A listed full version stays, and an unlisted one such as 8.2.1 becomes the list's first
// entry.
INSTANTIATE_TEST_SUITE_P(Cases,
                         NormalizePHPTest,
                         ::testing::Values(NormalizeCase{"FullVersionToBranch",
                                                         QStringLiteral("8.4.24"),
                                                         QStringLiteral("openlitespeed"),
                                                         fallbackPHP,
                                                         QStringLiteral("8.4")},
                                           NormalizeCase{"UnsupportedBranchToNewest",
                                                         QStringLiteral("8.1.34"),
                                                         QStringLiteral("openlitespeed"),
                                                         fallbackPHP,
                                                         QStringLiteral("8.5")},
                                           NormalizeCase{"BranchToLatestOfIt",
                                                         QStringLiteral("8.3"),
                                                         QStringLiteral("nginx"),
                                                         fallbackPHP,
                                                         QStringLiteral("8.3.33")},
                                           NormalizeCase{
                                               "BranchMissingFromList",
                                               QStringLiteral("8.3"),
                                               QStringLiteral("nginx"),
                                               {QStringLiteral("8.4.1"), QStringLiteral("8.2.9")},
                                               QStringLiteral("8.4.1")},
                                           NormalizeCase{"BranchWithEmptyList",
                                                         QStringLiteral("8.3"),
                                                         QStringLiteral("nginx"),
                                                         {},
                                                         QStringLiteral("8.3")},
                                           NormalizeCase{"ListedVersionStays",
                                                         QStringLiteral("8.2.33"),
                                                         QStringLiteral("apache"),
                                                         fallbackPHP,
                                                         QStringLiteral("8.2.33")},
                                           NormalizeCase{"UnlistedVersionToFirst",
                                                         QStringLiteral("8.2.1"),
                                                         QStringLiteral("apache"),
                                                         fallbackPHP,
                                                         QStringLiteral("8.5.9")}),
                         testing::CaseName());

TEST_F(CreateEnvironmentStateTest, ALoadedCatalogMovesSelectionsThatItNoLongerHolds)
{
    core::EnvironmentVersionCatalogSnapshot loaded
        = core::EnvironmentVersionCatalogSnapshot::fallback();
    loaded.php = {QStringLiteral("8.5.10"), QStringLiteral("8.4.25")};
    loaded.mysql = {QStringLiteral("8.4.12")};
    // The default 8.5.9 is not in the loaded list, so it moves to the first entry, 8.5.10, and
    // MySQL 8.4.11 moves to the only listed 8.4.12.
    m_state.applyVersionCatalog(loaded);
    EXPECT_EQ(m_state.phpVersion, u"8.5.10");
    EXPECT_EQ(m_state.databaseChoice, choice("mysql", "8.4.12"));

    loaded.mysql.clear();
    // With no MySQL versions left, the choice drops to no database rather than keeping a version
    // the catalog no longer lists.
    m_state.applyVersionCatalog(loaded);
    EXPECT_EQ(m_state.databaseChoice, noDatabase);
}

TEST_F(CreateEnvironmentStateTest, AChangeOfWebServerLeavesTheDatabaseAlone)
{
    m_state.databaseChoice = choice("postgresql", "9.6");
    // selectWebServer only reshapes PHP, so even a PostgreSQL version absent from the catalog
    // survives a change to nginx.
    m_state.selectWebServer(QStringLiteral("nginx"));
    EXPECT_EQ(m_state.databaseChoice, choice("postgresql", "9.6"));
}

TEST_F(CreateEnvironmentStateTest, DraftsHoldTheChosenComponents)
{
    m_state.phpVersion = QStringLiteral("8.4.24");
    m_state.includesNode = true;
    const core::EnvironmentBuildDraft full = m_state.draft();
    EXPECT_TRUE(full.supportsHTTPS);
    // Components come in the order web server, PHP, database, Node. The web server carries no
    // version, and Node is drafted as version 24.
    EXPECT_EQ(full.components,
              (QList<core::EnvironmentComponentSelection>{
                  {QStringLiteral("apache"), std::nullopt, true},
                  {QStringLiteral("php"), QStringLiteral("8.4.24"), true},
                  {QStringLiteral("mysql"), QStringLiteral("8.4.11"), true},
                  {QStringLiteral("node"), QStringLiteral("24"), true}}));

    CreateEnvironmentState small;
    small.selectWebServer(QStringLiteral("openlitespeed"));
    // PHP is set after the server switch, so the branch string goes into the draft exactly as
    // written.
    small.phpVersion = QStringLiteral("8.3");
    small.databaseChoice = noDatabase;
    // With no database and Node left off, only the web server and PHP entries are drafted.
    EXPECT_EQ(small.draft().components,
              (QList<core::EnvironmentComponentSelection>{
                  {QStringLiteral("openlitespeed"), std::nullopt, true},
                  {QStringLiteral("php"), QStringLiteral("8.3"), true}}));
}

TEST_F(CreateEnvironmentStateTest, ChoicesHaveIdentifiersAndTitles)
{
    // The id joins component and version with a hyphen. The title uses a display name for known
    // components and the raw id for unknown ones such as redis and caddy.
    EXPECT_EQ(choice("mysql", "8.4.11").id(), u"mysql-8.4.11");
    EXPECT_EQ(choice("mysql", "8.4.11").title(), u"MySQL 8.4.11");
    EXPECT_EQ(choice("mariadb", "11.8.8").title(), u"MariaDB 11.8.8");
    EXPECT_EQ(noDatabase.id(), u"");
    EXPECT_EQ(noDatabase.title(), u"None");
    // A missing version still leaves the separating space, giving "MySQL ".
    EXPECT_EQ((DatabaseChoice{QStringLiteral("mysql"), std::nullopt}).title(), u"MySQL ");
    EXPECT_EQ(choice("redis", "7").title(), u"redis 7");
    EXPECT_EQ(CreateEnvironmentState::webServerTitle(QStringLiteral("openlitespeed")),
              u"OpenLiteSpeed");
    EXPECT_EQ(CreateEnvironmentState::webServerTitle(QStringLiteral("caddy")), u"caddy");
}

} // namespace
} // namespace tavolen::ui
