/*
 * Checks that ByteCountFormat::format turns byte counts into text that follows the active
 * interface language. Each ByteCase picks a language, a byte count, a count style and a unit set,
 * and gives the exact string expected. The fixture applies the case's language before the case
 * runs and restores English afterwards. The cases show that File style uses steps of 1000 and
 * moves up to the next unit, while Memory style uses steps of 1024 and stays in megabytes and
 * gigabytes.
 */
#include "ui/ByteCountFormat.h"

#include "ui/InterfaceTranslator.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

using Style = ByteCountFormat::CountStyle;
using Units = ByteCountFormat::Units;

struct ByteCase
{
    // Case label, which must be unique in the suite so every instantiated test gets a distinct
    // name.
    std::string name;
    // Language key, converted with QString::fromLatin1, so it must stay plain ASCII.
    const char *language;
    qint64 bytes;
    Style style;
    Units units;
    QString expected;
};

// A fresh fixture is built for each case, so SetUp and TearDown bracket every single formatting
// check.
class ByteCountFormatTest : public ::testing::TestWithParam<ByteCase>
{
protected:
    void SetUp() override
    {
        // The language is applied before formatting because decimal separators, unit names and
        // plural forms all come from it, as the Ukrainian cases show.
        InterfaceTranslator::apply(
            app::InterfaceLanguage::resolve(QString::fromLatin1(GetParam().language)));
    }
    void TearDown() override
    {
        // English is restored so that a Ukrainian case does not leak its language into tests that
        // run later in the same process.
        InterfaceTranslator::apply(app::InterfaceLanguage::resolve(u"english"));
    }
};

TEST_P(ByteCountFormatTest, Formats)
{
    const ByteCase &c = GetParam();
    EXPECT_EQ(ByteCountFormat::format(c.bytes, c.style, c.units), c.expected);
}

// 2^30 = 1,073,741,824, held as qint64 so that 4096 * gibibyte (2^42) is computed in 64 bits and
// cannot overflow int.
const qint64 gibibyte = qint64(1) << 30;

// File style rounds: 1500 gives "2 KB" and 999,999 gives "1 MB", not "1000 KB". 2^30 in File style
// is 1.07 GB because 1,073,741,824 / 10^9 ≈ 1.07. Memory style divides by 1024 instead, so 2^20
// gives 1 MB and 2^30 gives 1 GB. 4096 GiB stays "4096 GB" because Memory style never moves on to
// terabytes. Zero is "Zero KB" in English but "0 КБ" in Ukrainian. Ukrainian uses a comma decimal
// and a different plural form for 2 than for 5.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ByteCountFormatTest,
    ::testing::Values(
        ByteCase{"ZeroFile", "english", 0, Style::File, Units::Default, QStringLiteral("Zero KB")},
        ByteCase{"OneByte", "english", 1, Style::File, Units::Default, QStringLiteral("1 byte")},
        ByteCase{"BelowKilobyte",
                 "english",
                 999,
                 Style::File,
                 Units::Default,
                 QStringLiteral("999 bytes")},
        ByteCase{"Kilobyte", "english", 1000, Style::File, Units::Default, QStringLiteral("1 KB")},
        ByteCase{"KilobytesRounded",
                 "english",
                 1500,
                 Style::File,
                 Units::Default,
                 QStringLiteral("2 KB")},
        ByteCase{"RoundsUpToMegabyte",
                 "english",
                 999'999,
                 Style::File,
                 Units::Default,
                 QStringLiteral("1 MB")},
        ByteCase{
            "Megabyte", "english", 1'000'000, Style::File, Units::Default, QStringLiteral("1 MB")},
        ByteCase{"MegabytesWithDecimal",
                 "english",
                 3'500'000,
                 Style::File,
                 Units::Default,
                 QStringLiteral("3.5 MB")},
        ByteCase{"GibibyteInFileStyle",
                 "english",
                 gibibyte,
                 Style::File,
                 Units::Default,
                 QStringLiteral("1.07 GB")},
        ByteCase{"Terabytes",
                 "english",
                 2'500'000'000'000,
                 Style::File,
                 Units::Default,
                 QStringLiteral("2.5 TB")},
        ByteCase{"ZeroMemory",
                 "english",
                 0,
                 Style::Memory,
                 Units::MegabytesAndGigabytes,
                 QStringLiteral("0 MB")},
        ByteCase{"SmallMemoryInMegabytes",
                 "english",
                 999'999,
                 Style::Memory,
                 Units::MegabytesAndGigabytes,
                 QStringLiteral("1 MB")},
        ByteCase{"MebibyteMemory",
                 "english",
                 1 << 20,
                 Style::Memory,
                 Units::MegabytesAndGigabytes,
                 QStringLiteral("1 MB")},
        ByteCase{"GibibyteMemory",
                 "english",
                 gibibyte,
                 Style::Memory,
                 Units::MegabytesAndGigabytes,
                 QStringLiteral("1 GB")},
        ByteCase{"ManyGibibytesStayGigabytes",
                 "english",
                 4096 * gibibyte,
                 Style::Memory,
                 Units::MegabytesAndGigabytes,
                 QStringLiteral("4096 GB")},
        ByteCase{"UkrainianDecimalComma",
                 "ukrainian",
                 3'500'000,
                 Style::File,
                 Units::Default,
                 QStringLiteral("3,5 МБ")},
        ByteCase{
            "UkrainianZero", "ukrainian", 0, Style::File, Units::Default, QStringLiteral("0 КБ")},
        ByteCase{"UkrainianFewBytes",
                 "ukrainian",
                 2,
                 Style::File,
                 Units::Default,
                 QStringLiteral("2 байти")},
        ByteCase{"UkrainianManyBytes",
                 "ukrainian",
                 5,
                 Style::File,
                 Units::Default,
                 QStringLiteral("5 байтів")}),
    testing::CaseName());

} // namespace
} // namespace tavolen::ui
