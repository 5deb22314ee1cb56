/*
 * Unit tests for the core version rules: splitting a version into dot-separated pieces, deciding
 * which pieces read as numbers, reading a PHP branch, checking which versions each component's
 * catalog accepts, deciding supported web server, PHP and database combinations, and ordering two
 * versions numerically. Most suites are value-parameterised. A case struct holds a name, the
 * inputs and the expected result, and testing::CaseName turns the name field into the generated
 * test's name. No state is shared between cases.
 */
#include "core/VersionRules.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

// versionParts splits on dots and drops the empty pieces that leading, trailing or doubled dots
// leave, so ".8..4." gives ["8", "4"]. Each kept piece stays exactly as written, sign, leading
// zero and letters included. A string of only dots, or an empty string, gives an empty list.
TEST(VersionParts, DropEmptyPiecesAndKeepTheirText)
{
    EXPECT_EQ(versionParts(u".8..4."), (QStringList{QStringLiteral("8"), QStringLiteral("4")}));
    EXPECT_EQ(versionParts(u"+08.4.x"),
              (QStringList{QStringLiteral("+08"), QStringLiteral("4"), QStringLiteral("x")}));
    EXPECT_TRUE(versionParts(u"...").isEmpty());
    EXPECT_TRUE(versionParts(u"").isEmpty());
}

// One case for isNumericVersionPart: the part to read and whether it must count as a number.
struct NumericPartCase
{
    const char *name;
    QString part;
    bool numeric;
};

class NumericVersionPart : public ::testing::TestWithParam<NumericPartCase>
{};

// The part's text is streamed on failure because the case name alone does not show which
// characters were tried.
TEST_P(NumericVersionPart, ReadsAsASigned64BitInteger)
{
    EXPECT_EQ(isNumericVersionPart(GetParam().part), GetParam().numeric)
        << GetParam().part.toStdString();
}

// The cases pin the accepted form: at most one leading sign, then only ASCII digits, with a value
// inside the signed 64-bit range. Leading zeros do not count against that range, so a 25-character
// run worth 8 passes. 9223372036854775807 (2^63 - 1) passes and one more fails, -2^63 passes and
// one less fails, and the 20-digit 10^19 fails. Blanks, a lone sign, two signs and a trailing
// letter all fail.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    NumericVersionPart,
    ::testing::Values(
        NumericPartCase{"zero", QStringLiteral("0"), true},
        NumericPartCase{"plusSign", QStringLiteral("+5"), true},
        NumericPartCase{"minusSign", QStringLiteral("-1"), true},
        NumericPartCase{"leadingZeros", QStringLiteral("0000000000000000000000008"), true},
        NumericPartCase{"largest", QStringLiteral("9223372036854775807"), true},
        NumericPartCase{"pastLargest", QStringLiteral("9223372036854775808"), false},
        NumericPartCase{"smallest", QStringLiteral("-9223372036854775808"), true},
        NumericPartCase{"pastSmallest", QStringLiteral("-9223372036854775809"), false},
        NumericPartCase{"twentyDigits", QStringLiteral("10000000000000000000"), false},
        NumericPartCase{"empty", QString(), false},
        NumericPartCase{"signAlone", QStringLiteral("-"), false},
        NumericPartCase{"twoSigns", QStringLiteral("+-4"), false},
        NumericPartCase{"letterSuffix", QStringLiteral("0RC1"), false},
        NumericPartCase{"blank", QStringLiteral(" 4"), false},
        NumericPartCase{"nonAsciiDigit", QStringLiteral("\u0664"), false}),
    testing::CaseName());

// One case for PHPVersionCatalog::branch; branch is empty when no branch can be read from the
// version.
struct BranchCase
{
    const char *name;
    QString version;
    std::optional<QString> branch;
};

class PhpBranch : public ::testing::TestWithParam<BranchCase>
{};

// The branch is the first two pieces, with empty pieces skipped, joined by one dot and kept as
// written; later pieces are ignored. So "8..4" gives "8.4" and "+8.4" keeps its sign. "8" has only
// one piece and "8.x" has a non-numeric second piece, so neither gives a branch.
TEST_P(PhpBranch, IsTheFirstTwoNumericPieces)
{
    EXPECT_EQ(PHPVersionCatalog::branch(GetParam().version), GetParam().branch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    PhpBranch,
    ::testing::Values(BranchCase{"patch", QStringLiteral("8.4.3"), QStringLiteral("8.4")},
                      BranchCase{"branchItself", QStringLiteral("8.4"), QStringLiteral("8.4")},
                      BranchCase{"majorOnly", QStringLiteral("8"), std::nullopt},
                      BranchCase{"letterMinor", QStringLiteral("8.x"), std::nullopt},
                      BranchCase{"twoDigitMajor", QStringLiteral("10.0.1"), QStringLiteral("10.0")},
                      BranchCase{"signKept", QStringLiteral("+8.4"), QStringLiteral("+8.4")},
                      BranchCase{"leadingZeroKept", QStringLiteral("08.4"), QStringLiteral("08.4")},
                      BranchCase{"doubledDot", QStringLiteral("8..4"), QStringLiteral("8.4")},
                      BranchCase{
                          "laterPiecesIgnored", QStringLiteral("8.4.x.y"), QStringLiteral("8.4")},
                      BranchCase{"empty", QString(), std::nullopt}),
    testing::CaseName());

// One case for EnvironmentComponentVersionCatalog::supports: a component ID, a version and whether
// the pair is accepted.
struct VersionCase
{
    const char *name;
    QString componentID;
    QString version;
    bool accepted;
};

class ComponentVersion : public ::testing::TestWithParam<VersionCase>
{};

// Each ID has its own rule and is matched case-sensitively, so "PHP" and "MySQL" are refused. An
// ID without a rule, such as sqlite or apache, refuses every version, the empty one included.
TEST_P(ComponentVersion, IsAcceptedByItsComponentsRule)
{
    EXPECT_EQ(
        EnvironmentComponentVersionCatalog::supports(GetParam().componentID, GetParam().version),
        GetParam().accepted);
}

// php takes two or three pieces on a listed branch: 7.4 to 8.5 pass, while 7.3 and 8.6 fail. The
// third piece may carry a suffix like 0RC2. "08.4" and "+8.4" fail although branch() reads them,
// so sign and leading zero matter here. mysql takes only 8.4 with an optional numeric third piece,
// so "8.4.-1" passes by the signed rule and "8.4.x" fails. mariadb takes the 11.8 branch and its
// patches. postgresql takes a major alone or with one numeric minor. node takes the bare major 24
// only.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ComponentVersion,
    ::testing::Values(
        VersionCase{"phpBranch", QStringLiteral("php"), QStringLiteral("8.4"), true},
        VersionCase{"phpPatchZero", QStringLiteral("php"), QStringLiteral("8.4.0"), true},
        VersionCase{"phpTrailingDot", QStringLiteral("php"), QStringLiteral("8.4."), true},
        VersionCase{"phpOldestBranch", QStringLiteral("php"), QStringLiteral("7.4.33"), true},
        VersionCase{"phpReleaseCandidate", QStringLiteral("php"), QStringLiteral("8.5.0RC2"), true},
        VersionCase{"phpFourPieces", QStringLiteral("php"), QStringLiteral("8.4.1.2"), false},
        VersionCase{"phpUnknownBranch", QStringLiteral("php"), QStringLiteral("8.6"), false},
        VersionCase{"phpRetiredBranch", QStringLiteral("php"), QStringLiteral("7.3.33"), false},
        VersionCase{"phpLeadingZero", QStringLiteral("php"), QStringLiteral("08.4"), false},
        VersionCase{"phpSign", QStringLiteral("php"), QStringLiteral("+8.4"), false},
        VersionCase{"phpMajorOnly", QStringLiteral("php"), QStringLiteral("8"), false},
        VersionCase{"phpUpperCaseId", QStringLiteral("PHP"), QStringLiteral("8.4"), false},
        VersionCase{"mysqlBranch", QStringLiteral("mysql"), QStringLiteral("8.4"), true},
        VersionCase{"mysqlPatch", QStringLiteral("mysql"), QStringLiteral("8.4.3"), true},
        VersionCase{"mysqlNegativePatch", QStringLiteral("mysql"), QStringLiteral("8.4.-1"), true},
        VersionCase{"mysqlOtherBranch", QStringLiteral("mysql"), QStringLiteral("8.0"), false},
        VersionCase{"mysqlFourPieces", QStringLiteral("mysql"), QStringLiteral("8.4.3.1"), false},
        VersionCase{"mysqlLetterPatch", QStringLiteral("mysql"), QStringLiteral("8.4.x"), false},
        VersionCase{"mysqlMajorOnly", QStringLiteral("mysql"), QStringLiteral("8"), false},
        VersionCase{"mysqlMixedCaseId", QStringLiteral("MySQL"), QStringLiteral("8.4"), false},
        VersionCase{"mariadbBranch", QStringLiteral("mariadb"), QStringLiteral("11.8"), true},
        VersionCase{"mariadbPatch", QStringLiteral("mariadb"), QStringLiteral("11.8.2"), true},
        VersionCase{"mariadbMajorOnly", QStringLiteral("mariadb"), QStringLiteral("11"), false},
        VersionCase{"mariadbOtherBranch", QStringLiteral("mariadb"), QStringLiteral("11.4"), false},
        VersionCase{"postgresqlMajor", QStringLiteral("postgresql"), QStringLiteral("16"), true},
        VersionCase{"postgresqlMinor", QStringLiteral("postgresql"), QStringLiteral("17.2"), true},
        VersionCase{"postgresqlNewest", QStringLiteral("postgresql"), QStringLiteral("18"), true},
        VersionCase{
            "postgresqlTrailingDot", QStringLiteral("postgresql"), QStringLiteral("16."), true},
        VersionCase{
            "postgresqlThreePieces", QStringLiteral("postgresql"), QStringLiteral("16.4.1"), false},
        VersionCase{"postgresqlOld", QStringLiteral("postgresql"), QStringLiteral("15"), false},
        VersionCase{
            "postgresqlLetterMinor", QStringLiteral("postgresql"), QStringLiteral("17.x"), false},
        VersionCase{"sqlite", QStringLiteral("sqlite"), QStringLiteral("3.45"), false},
        VersionCase{"node", QStringLiteral("node"), QStringLiteral("24"), true},
        VersionCase{"nodeFull", QStringLiteral("node"), QStringLiteral("24.1.0"), false},
        VersionCase{"nodeWithV", QStringLiteral("node"), QStringLiteral("v24"), false},
        VersionCase{"apache", QStringLiteral("apache"), QStringLiteral("2.4"), false},
        VersionCase{"apacheEmpty", QStringLiteral("apache"), QString(), false}),
    testing::CaseName());

// DatabaseVersionCatalog narrows the component catalog to databases: php 8.4 and node 24, both
// accepted by the component catalog, are refused here, while mysql 8.4 still passes.
TEST(DatabaseVersionCatalog, RefusesEveryVersionOfAnotherComponent)
{
    EXPECT_TRUE(DatabaseVersionCatalog::supports(u"mysql", u"8.4"));
    EXPECT_FALSE(DatabaseVersionCatalog::supports(u"php", u"8.4"));
    EXPECT_FALSE(DatabaseVersionCatalog::supports(u"node", u"24"));
}

// One case for EnvironmentCompatibilityCatalog::supports; database is empty when no database is
// chosen.
struct CombinationCase
{
    const char *name;
    QString webServerID;
    QString phpVersion;
    std::optional<EnvironmentComponentSelection> database;
    bool supported;
};

// Builds the optional database selection from an ID and a version that may itself be empty, with
// the selection's last field set to true.
std::optional<EnvironmentComponentSelection> database(const char *componentID,
                                                      std::optional<QString> version)
{
    return EnvironmentComponentSelection{
        QString::fromLatin1(componentID), std::move(version), true};
}

class Compatibility : public ::testing::TestWithParam<CombinationCase>
{};

// A combination passes only when the web server ID is known (caddy and "Apache" are not), the PHP
// version is supported, and any chosen database has a version the database catalog accepts. A
// database selected without a version fails.
TEST_P(Compatibility, DecidesTheCombination)
{
    EXPECT_EQ(EnvironmentCompatibilityCatalog::supports(
                  GetParam().webServerID, GetParam().phpVersion, GetParam().database),
              GetParam().supported);
}

// openlitespeed sets its own limits in these cases: PHP 8.1 is refused while 8.2 and later pass.
// It works with mysql and mariadb but not with postgresql, which nginx accepts even with PHP 7.4.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Compatibility,
    ::testing::Values(
        CombinationCase{"apacheAlone", QStringLiteral("apache"), QStringLiteral("8.4.3"), {}, true},
        CombinationCase{"nginxOldPhpPostgres",
                        QStringLiteral("nginx"),
                        QStringLiteral("7.4"),
                        database("postgresql", QStringLiteral("16")),
                        true},
        CombinationCase{
            "apacheUnknownPhp", QStringLiteral("apache"), QStringLiteral("9.0"), {}, false},
        CombinationCase{"apacheDatabaseWithoutVersion",
                        QStringLiteral("apache"),
                        QStringLiteral("8.4"),
                        database("mysql", std::nullopt),
                        false},
        CombinationCase{"apacheBadDatabaseVersion",
                        QStringLiteral("apache"),
                        QStringLiteral("8.4"),
                        database("mysql", QStringLiteral("8.0")),
                        false},
        CombinationCase{"apacheUnknownDatabase",
                        QStringLiteral("apache"),
                        QStringLiteral("8.4"),
                        database("sqlite", QStringLiteral("3")),
                        false},
        CombinationCase{"caddy", QStringLiteral("caddy"), QStringLiteral("8.4"), {}, false},
        CombinationCase{
            "upperCaseWebServer", QStringLiteral("Apache"), QStringLiteral("8.4"), {}, false},
        CombinationCase{"openLiteSpeedOldPhp",
                        QStringLiteral("openlitespeed"),
                        QStringLiteral("8.1"),
                        {},
                        false},
        CombinationCase{"openLiteSpeedNewestPhp",
                        QStringLiteral("openlitespeed"),
                        QStringLiteral("8.5.1"),
                        {},
                        true},
        CombinationCase{"openLiteSpeedPostgres",
                        QStringLiteral("openlitespeed"),
                        QStringLiteral("8.4"),
                        database("postgresql", QStringLiteral("17")),
                        false},
        CombinationCase{"openLiteSpeedMysql",
                        QStringLiteral("openlitespeed"),
                        QStringLiteral("8.4"),
                        database("mysql", QStringLiteral("8.4")),
                        true},
        CombinationCase{"openLiteSpeedMariadb",
                        QStringLiteral("openlitespeed"),
                        QStringLiteral("8.2"),
                        database("mariadb", QStringLiteral("11.8.2")),
                        true}),
    testing::CaseName());

// One case for compareVersionsNumerically, with the expected sign of left compared to right.
struct OrderCase
{
    const char *name;
    QString left;
    QString right;
    int sign; // -1 less, 0 equivalent, 1 greater
};

// Maps the ordering to -1, 0 or 1 so it can be matched against the case's sign and printed as a
// plain integer on failure.
int signOf(std::weak_ordering order)
{
    return std::is_lt(order) ? -1 : (std::is_gt(order) ? 1 : 0);
}

class NumericOrder : public ::testing::TestWithParam<OrderCase>
{};

// Both directions are checked, so each case also proves antisymmetry: swapping the sides must flip
// the sign and leave 0 as 0.
TEST_P(NumericOrder, ComparesDigitRunsByValue)
{
    const OrderCase &orderCase = GetParam();
    EXPECT_EQ(signOf(compareVersionsNumerically(orderCase.left, orderCase.right)), orderCase.sign);
    EXPECT_EQ(signOf(compareVersionsNumerically(orderCase.right, orderCase.left)), -orderCase.sign)
        << "the order is the same read from either side";
}

// Digit runs compare by value, not as text: 10 beats 9, and "8.04" is equivalent to "8.4", hence a
// weak ordering rather than equality. A version that is a prefix of another sorts first. A suffix
// after a digit run sorts after it (8.5.0RC2 after 8.5.0), and a letter sorts after a digit. Runs
// too long for 64 bits still compare by value, and an empty string sorts before "0".
INSTANTIATE_TEST_SUITE_P(
    Cases,
    NumericOrder,
    ::testing::Values(
        OrderCase{"patch", QStringLiteral("8.4.10"), QStringLiteral("8.4.9"), 1},
        OrderCase{"minor", QStringLiteral("17.10"), QStringLiteral("17.9"), 1},
        OrderCase{"major", QStringLiteral("10"), QStringLiteral("9.9"), 1},
        OrderCase{"equal", QStringLiteral("8.4.3"), QStringLiteral("8.4.3"), 0},
        OrderCase{"leadingZeros", QStringLiteral("8.04"), QStringLiteral("8.4"), 0},
        OrderCase{"prefixFirst", QStringLiteral("8.4"), QStringLiteral("8.4.0"), -1},
        OrderCase{"suffixAfter", QStringLiteral("8.5.0RC2"), QStringLiteral("8.5.0"), 1},
        OrderCase{"letterAfterDigit", QStringLiteral("8.4.x"), QStringLiteral("8.4.9"), 1},
        OrderCase{"beyond64Bits",
                  QStringLiteral("1.99999999999999999999999"),
                  QStringLiteral("1.99999999999999999999998"),
                  1},
        OrderCase{"empty", QString(), QStringLiteral("0"), -1}),
    testing::CaseName());

} // namespace

} // namespace tavolen::core
