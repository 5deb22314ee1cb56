/*
 * Tests for environment definitions and resolved environments. They check that each type survives
 * a round trip through its JSON form and that equality depends on component order and on whether a
 * version is absent or empty. They also check that a null version reads as absent and is not
 * written back, that malformed documents fail as a whole, and that enum values match their texts
 * exactly, including case.
 */
#include "core/Environment.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

// Fixture definition: an apache component with no version and a php component pinned to 8.4, both
// required, with HTTPS supported and not legacy. The test at 33 pins down which flag is which,
// since its expected JSON has supportsHTTPS true and isLegacy false.
EnvironmentDefinition apachePhp84()
{
    return EnvironmentDefinition{
        QStringLiteral("apache-php-8.4"),
        QStringLiteral("environment.apachePHP.8.4.name"),
        Environment::Category::Web,
        {{QStringLiteral("apache"), std::nullopt, true},
         {QStringLiteral("php"), QStringLiteral("8.4"), true}},
        true,
        false,
    };
}

// Decodes with the stored-file style; malformed input throws JsonDecodeError rather than returning
// a partial definition.
EnvironmentDefinition readDefinition(const QByteArray &document)
{
    return decodeJson(document, JsonStyle::StoredFile, &EnvironmentDefinition::fromJson);
}

TEST(EnvironmentDefinition, WritesTheStoredFormAndReadsItBack)
{
    // Expected compact rendering: keys come out in alphabetical order at every level, and the
    // apache component has no version member at all.
    const QByteArray compact = R"({"category":"web","components":[{"componentID":"apache",)"
                               R"("isRequired":true},{"componentID":"php","isRequired":true,)"
                               R"("version":"8.4"}],"id":"apache-php-8.4","isLegacy":false,)"
                               R"("nameLocalizationKey":"environment.apachePHP.8.4.name",)"
                               R"("supportsHTTPS":true})";
    // The stored bytes are parsed and rewritten in the compact service style, so the comparison
    // checks key order and members without depending on the stored file's indentation.
    const QByteArray stored = writeJson(apachePhp84().toJson(), JsonStyle::StoredFile);
    EXPECT_EQ(writeJson(parseJson(stored), JsonStyle::ServiceMessage), compact)
        << "stored keys are sorted and an absent version has no member";
    EXPECT_EQ(readDefinition(stored), apachePhp84());
}

TEST(EnvironmentDefinition, EqualityMindsOrderAndAbsentVersusEmpty)
{
    EnvironmentDefinition reordered = apachePhp84();
    // Swapping the two components yields a different definition, so component order is part of
    // equality.
    std::swap(reordered.components[0], reordered.components[1]);
    EXPECT_NE(reordered, apachePhp84());

    EnvironmentDefinition emptyVersion = apachePhp84();
    // An engaged optional holding an empty string must not equal an absent version.
    emptyVersion.components[0].version = QString();
    EXPECT_NE(emptyVersion, apachePhp84());
}

TEST(EnvironmentDefinition, NullVersionReadsAsAbsentAndIsNotWrittenBack)
{
    // The members come in a different order from the written form, and the unknown "extra" member
    // is accepted, while an explicit null version is read as absent.
    const EnvironmentDefinition definition = readDefinition(
        R"({"id":"x","nameLocalizationKey":"k","category":"web","supportsHTTPS":false,)"
        R"("isLegacy":false,"extra":1,"components":[{"componentID":"nginx","version":null,)"
        R"("isRequired":true}]})");
    EXPECT_EQ(definition.components.value(0).version, std::nullopt);
    // Checking the raw bytes for "version" works because no other key or value in this definition
    // contains that word.
    EXPECT_FALSE(writeJson(definition.toJson(), JsonStyle::StoredFile).contains("version"));
}

struct BadDefinition
{
    // Label from which the generated case name is taken.
    const char *name;
    QByteArray document;
};

class EnvironmentDefinitionRefuses : public ::testing::TestWithParam<BadDefinition>
{};

TEST_P(EnvironmentDefinitionRefuses, TheWholeDocument)
{
    // Any one bad member makes the whole decode throw; no partly filled definition is returned.
    EXPECT_THROW((void)readDefinition(GetParam().document), JsonDecodeError);
}

// Cases cover a category in the wrong case, an unknown category, a missing required flag, null
// where an array is needed, a number as a version, text as a flag, and a top-level array.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    EnvironmentDefinitionRefuses,
    ::testing::Values(
        BadDefinition{"capitalisedCategory",
                      R"({"id":"x","nameLocalizationKey":"k","category":"Web","components":[],)"
                      R"("supportsHTTPS":true,"isLegacy":false})"},
        BadDefinition{"unknownCategory",
                      R"({"id":"x","nameLocalizationKey":"k","category":"api","components":[],)"
                      R"("supportsHTTPS":true,"isLegacy":false})"},
        BadDefinition{"missingIsLegacy",
                      R"({"id":"x","nameLocalizationKey":"k","category":"web","components":[],)"
                      R"("supportsHTTPS":true})"},
        BadDefinition{"nullComponents",
                      R"({"id":"x","nameLocalizationKey":"k","category":"web","components":null,)"
                      R"("supportsHTTPS":true,"isLegacy":false})"},
        BadDefinition{
            "numericVersion",
            R"({"id":"x","nameLocalizationKey":"k","category":"web","supportsHTTPS":true,)"
            R"("isLegacy":false,"components":[{"componentID":"php","version":8.4,)"
            R"("isRequired":true}]})"},
        BadDefinition{"flagAsText",
                      R"({"id":"x","nameLocalizationKey":"k","category":"web","components":[],)"
                      R"("supportsHTTPS":"true","isLegacy":false})"},
        BadDefinition{"notAnObject", R"(["apache-php-8.4"])"}),
    testing::CaseName());

TEST(EnvironmentTexts, AreExactAndCaseSensitive)
{
    // Only the exact text maps to a kind; a different letter case gives nullopt.
    EXPECT_EQ(environmentServiceKindFromText(u"search"), EnvironmentService::Kind::Search);
    EXPECT_EQ(environmentServiceKindFromText(u"developmenttool"), std::nullopt);
    EXPECT_EQ(environmentServiceKindFromText(u"WebServer"), std::nullopt);
    // Every kind converts to text and back to itself, so the two mappings stay in step.
    for (const auto kind : allEnvironmentServiceKinds()) {
        EXPECT_EQ(environmentServiceKindFromText(toText(kind)), kind);
    }
    EXPECT_EQ(toText(allEnvironmentCategories().constLast()), QStringLiteral("frontend"));
    EXPECT_EQ(environmentCategoryFromText(u"cms"), Environment::Category::Cms);
}

TEST(Environment, ResolvedFormRoundTrips)
{
    // A resolved environment lists services carrying a kind and a name key, where a definition
    // lists component ids.
    const Environment environment{
        QStringLiteral("apache-php-8.4"),
        QStringLiteral("environment.apachePHP.8.4.name"),
        Environment::Category::Web,
        {{QStringLiteral("php"),
          EnvironmentService::Kind::ApplicationRuntime,
          QStringLiteral("service.php.name"),
          QStringLiteral("8.4"),
          true}},
        true,
        false,
    };
    const QByteArray message = writeJson(environment.toJson(), JsonStyle::ServiceMessage);
    EXPECT_EQ(decodeJson(message, JsonStyle::ServiceMessage, &Environment::fromJson), environment);

    // A component definition holds a list of versions, here just one, and round-trips through the
    // stored form.
    const ComponentDefinition node{QStringLiteral("node"),
                                   QStringLiteral("service.node.name"),
                                   EnvironmentService::Kind::ApplicationRuntime,
                                   {QStringLiteral("24")}};
    EXPECT_EQ(decodeJson(writeJson(node.toJson(), JsonStyle::StoredFile),
                         JsonStyle::StoredFile,
                         &ComponentDefinition::fromJson),
              node);
}

} // namespace

} // namespace tavolen::core
