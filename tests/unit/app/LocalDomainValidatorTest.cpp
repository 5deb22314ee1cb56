/*
 * Tests two static functions of a domain validator: suggestedDomain turns a project name into one
 * ASCII label under .test, and normalizedDomain trims, lower-cases and drops one trailing dot from
 * a typed domain, or gives no value when the text breaks the rules. Each is driven by a table of
 * named cases, and PrintTo prints only a case's name when gtest reports it.
 */
#include "app/LocalDomainValidator.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace tavolen::app {

namespace {

// A project name and the domain expected to be suggested for it.
struct SuggestionCase
{
    const char *name;
    QString projectName;
    QString expected;

    // gtest calls this to print a parameter; only the name is printed, giving a short label per
    // case.
    friend void PrintTo(const SuggestionCase &c, std::ostream *out) { *out << c.name; }
};

class SuggestedDomain : public ::testing::TestWithParam<SuggestionCase>
{};

TEST_P(SuggestedDomain, IsTheNameAsOneLabelUnderTest)
{
    EXPECT_EQ(LocalDomainValidator::suggestedDomain(GetParam().projectName), GetParam().expected);
}

// Seventy characters, longer than the 63 a single label is expected to keep.
const QString seventyLetters = QString(70, QLatin1Char('a'));

// Letters with marks, other scripts and ligatures are expected in ASCII transliteration; any other
// run of characters becomes one hyphen, hyphens at the ends go, and a name with nothing left gives
// project.test. CutAtASeparator is 62 b's, a blank and cd; the 63-character cut would end at the
// hyphen from the blank, which is dropped, leaving the 62 b's.
INSTANTIATE_TEST_SUITE_P(
    Names,
    SuggestedDomain,
    ::testing::Values(
        SuggestionCase{"Words", QStringLiteral("My Shop"), QStringLiteral("my-shop.test")},
        SuggestionCase{
            "Diacritics", QStringLiteral("Crème brûlée!"), QStringLiteral("creme-brulee.test")},
        SuggestionCase{
            "OnlyPunctuation", QStringLiteral("!?-_ ..."), QStringLiteral("project.test")},
        SuggestionCase{"Empty", QString(), QStringLiteral("project.test")},
        SuggestionCase{"RunsAndEndsCollapse",
                       QStringLiteral("  --Shop__Two--  "),
                       QStringLiteral("shop-two.test")},
        SuggestionCase{"LineBreaks",
                       QStringLiteral("Blog\r\nNotes\nDraft"),
                       QStringLiteral("blog-notes-draft.test")},
        SuggestionCase{
            "Digits", QStringLiteral("Project 2024"), QStringLiteral("project-2024.test")},
        SuggestionCase{"SharpS", QStringLiteral("Straße"), QStringLiteral("strasse.test")},
        SuggestionCase{"Ligature", QStringLiteral("Æsir Øl"), QStringLiteral("aesir-ol.test")},
        SuggestionCase{
            "Cyrillic", QStringLiteral("Мой магазин"), QStringLiteral("moj-magazin.test")},
        SuggestionCase{"Greek", QStringLiteral("Ελληνικά"), QStringLiteral("ellenika.test")},
        SuggestionCase{
            "Chinese", QStringLiteral("北京烤鸭"), QStringLiteral("bei-jing-kao-ya.test")},
        SuggestionCase{"Korean", QStringLiteral("서울 카페"), QStringLiteral("seoul-kape.test")},
        SuggestionCase{
            "SymbolsBecomeSeparators", QStringLiteral("☕ Café"), QStringLiteral("cafe.test")},
        SuggestionCase{"SeventyLetters", seventyLetters, seventyLetters.first(63) + ".test"},
        SuggestionCase{"CutAtASeparator",
                       QString(62, QLatin1Char('b')) + QStringLiteral(" cd"),
                       QString(62, QLatin1Char('b')) + QStringLiteral(".test")}),
    testing::CaseName());

// A typed text and the normalised domain expected for it, or no value when the text is to be
// refused.
struct NormalizationCase
{
    const char *name;
    QString text;
    std::optional<QString> expected;

    friend void PrintTo(const NormalizationCase &c, std::ostream *out) { *out << c.name; }
};

class NormalizedDomain : public ::testing::TestWithParam<NormalizationCase>
{};

TEST_P(NormalizedDomain, IsTrimmedLowerCaseWithoutTheLastDotOrAbsent)
{
    EXPECT_EQ(LocalDomainValidator::normalizedDomain(GetParam().text), GetParam().expected);
}

// Joins runs of x with dots, one run per length; for example {63, 4} gives 63 x's, a dot and 4
// x's, 68 characters in all.
QString labels(const QList<int> &lengths)
{
    QStringList parts;
    for (const int length : lengths) {
        parts.append(QString(length, QLatin1Char('x')));
    }
    return parts.join(QLatin1Char('.'));
}

// 63 + 63 + 63 + 61 characters plus three dots is 253; Of254 makes the last label 62 and is
// refused.
const QString longest = labels({63, 63, 63, 61});
// An empty optional, the expected result of every refused text.
const std::optional<QString> rejected;

// Accepted domains are expected to have at least two labels, each of 1 to 63 ASCII letters, digits
// or inner hyphens, at most 253 characters in total and at most one trailing dot; blanks are
// trimmed only at the ends.
INSTANTIATE_TEST_SUITE_P(
    Texts,
    NormalizedDomain,
    ::testing::Values(
        NormalizationCase{"Plain", QStringLiteral("shop.test"), QStringLiteral("shop.test")},
        NormalizationCase{"TrimmedLoweredLastDotDropped",
                          QStringLiteral(" Shop.TEST. "),
                          QStringLiteral("shop.test")},
        NormalizationCase{
            "LineBreaksTrimmed", QStringLiteral("\tshop.test\r\n"), QStringLiteral("shop.test")},
        NormalizationCase{"HyphensDigitsAndPunycode",
                          QStringLiteral("my-shop-2.xn--mnchen-3ya.test"),
                          QStringLiteral("my-shop-2.xn--mnchen-3ya.test")},
        NormalizationCase{"Longest", longest, longest},
        NormalizationCase{"LongestWithItsDot", longest + QLatin1Char('.'), longest},
        NormalizationCase{"LabelOf63", labels({63, 4}), labels({63, 4})},
        NormalizationCase{"Empty", QString(), rejected},
        NormalizationCase{"Blank", QStringLiteral("  \n"), rejected},
        NormalizationCase{"OnlyADot", QStringLiteral("."), rejected},
        NormalizationCase{"OneLabel", QStringLiteral("shop"), rejected},
        NormalizationCase{"EmptyLabel", QStringLiteral("shop..test"), rejected},
        NormalizationCase{"LeadingDot", QStringLiteral(".shop.test"), rejected},
        NormalizationCase{"TwoTrailingDots", QStringLiteral("shop.test.."), rejected},
        NormalizationCase{"LeadingHyphen", QStringLiteral("-shop.test"), rejected},
        NormalizationCase{"TrailingHyphen", QStringLiteral("shop-.test"), rejected},
        NormalizationCase{"Underscore", QStringLiteral("shop_1.test"), rejected},
        NormalizationCase{"Scheme", QStringLiteral("https://shop.test"), rejected},
        NormalizationCase{"Port", QStringLiteral("shop.test:8080"), rejected},
        NormalizationCase{"Path", QStringLiteral("shop.test/admin"), rejected},
        NormalizationCase{"InnerBlank", QStringLiteral("my shop.test"), rejected},
        NormalizationCase{"NonAsciiLetter", QStringLiteral("münchen.test"), rejected},
        NormalizationCase{"NonAsciiDigit", QStringLiteral("shop٣.test"), rejected},
        NormalizationCase{"Quote", QStringLiteral("shop'.test"), rejected},
        NormalizationCase{"LabelOf64", labels({64, 4}), rejected},
        NormalizationCase{"Of254", labels({63, 63, 63, 62}), rejected}),
    testing::CaseName());

} // namespace

} // namespace tavolen::app
