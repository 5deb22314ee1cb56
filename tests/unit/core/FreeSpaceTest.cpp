#include "core/FreeSpace.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace tavolen::core {

namespace {

constexpr quint64 mebibyte = quint64{1024} * 1024;

struct RequireCase
{
    const char *name;
    quint64 freeBytes;
    quint64 keptBytes;
    quint64 neededBytes;
    // None: the space is there.
    std::optional<QString> refusal;
};

class FreeSpaceRequire : public ::testing::TestWithParam<RequireCase>
{};

TEST_P(FreeSpaceRequire, RefusesWhatWouldLeaveLessThanItKeepsAndSaysHowMuch)
{
    const RequireCase &test = GetParam();
    const FreeSpace space(QStringLiteral("/srv/runtime"), test.freeBytes, std::nullopt);
    try {
        space.require(
            QStringLiteral("The image /srv/runtime/a.ext4"), test.neededBytes, test.keptBytes);
        EXPECT_FALSE(test.refusal) << "not refused";
    } catch (const NoSpaceError &error) {
        ASSERT_TRUE(test.refusal) << error.what();
        EXPECT_EQ(error.description(), *test.refusal);
        EXPECT_EQ(error.path(), QStringLiteral("/srv/runtime"));
        EXPECT_EQ(error.neededBytes(), test.neededBytes);
        EXPECT_EQ(error.freeBytes(), test.freeBytes);
        EXPECT_EQ(error.keptBytes(), test.keptBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    FreeSpaceRequire,
    ::testing::Values(
        RequireCase{"LeavesExactlyWhatItKeeps", 300 * mebibyte, 256 * mebibyte, 44 * mebibyte, {}},
        RequireCase{"NothingKept", 10 * mebibyte, 0, 10 * mebibyte, {}},
        RequireCase{"AByteMoreThanThereIs",
                    300 * mebibyte,
                    256 * mebibyte,
                    44 * mebibyte + 1,
                    QStringLiteral("The image /srv/runtime/a.ext4 needs 44 MiB on the file "
                                   "system of /srv/runtime, which has 44 MiB free beyond the "
                                   "256 MiB kept free: make room and try again.")},
        RequireCase{"Gibibytes",
                    1156 * mebibyte,
                    256 * mebibyte,
                    1536 * mebibyte,
                    QStringLiteral("The image /srv/runtime/a.ext4 needs 1.5 GiB on the file "
                                   "system of /srv/runtime, which has 900 MiB free beyond the "
                                   "256 MiB kept free: make room and try again.")},
        RequireCase{"LessFreeThanItKeeps",
                    100 * mebibyte,
                    256 * mebibyte,
                    1,
                    QStringLiteral("The image /srv/runtime/a.ext4 needs 1 byte on the file "
                                   "system of /srv/runtime, which has 100 MiB free, no more than "
                                   "the 256 MiB kept free: make room and try again.")},
        RequireCase{"MoreThanCanBeCounted",
                    300 * mebibyte,
                    256 * mebibyte,
                    std::numeric_limits<quint64>::max(),
                    QStringLiteral("The image /srv/runtime/a.ext4 needs 16 EiB on the file "
                                   "system of /srv/runtime, which has 44 MiB free beyond the "
                                   "256 MiB kept free: make room and try again.")}),
    testing::CaseName());

struct SizeCase
{
    const char *name;
    quint64 bytes;
    const char *text;
};

class FreeSpaceSizeText : public ::testing::TestWithParam<SizeCase>
{};

TEST_P(FreeSpaceSizeText, ShowsTheLargestWholeUnitToATenth)
{
    EXPECT_EQ(FreeSpace::sizeText(GetParam().bytes), QString::fromUtf8(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    FreeSpaceSizeText,
    ::testing::Values(SizeCase{"Nothing", 0, "0 bytes"},
                      SizeCase{"OneByte", 1, "1 byte"},
                      SizeCase{"Bytes", 1023, "1023 bytes"},
                      SizeCase{"OneKibibyte", 1024, "1 KiB"},
                      SizeCase{"AHalf", 1536, "1.5 KiB"},
                      SizeCase{"Tenths", 1024 * 1023 + 900, "1023.9 KiB"},
                      SizeCase{"RoundedToTheNextWhole", 2 * mebibyte - 1, "2 MiB"},
                      SizeCase{"Gibibytes", 1536 * mebibyte, "1.5 GiB"},
                      SizeCase{"TheLargest", std::numeric_limits<quint64>::max(), "16 EiB"}),
    testing::CaseName());

struct FillCase
{
    const char *name;
    off_t length;
    blkcnt_t blocks;
    quint64 stillToFill;
};

class FreeSpaceStillToFill : public ::testing::TestWithParam<FillCase>
{};

// A sparse image takes its length as it fills: what it holds is taken already.
TEST_P(FreeSpaceStillToFill, IsTheLengthLessWhatTheImageHolds)
{
    struct stat status
    {};
    status.st_size = GetParam().length;
    status.st_blocks = GetParam().blocks;
    EXPECT_EQ(FreeSpace::stillToFill(status), GetParam().stillToFill);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    FreeSpaceStillToFill,
    ::testing::Values(FillCase{"Empty", off_t{64} << 20, 0, 64 * mebibyte},
                      FillCase{"PartlyHeld", off_t{64} << 20, 2048, 63 * mebibyte},
                      FillCase{"Full", off_t{64} << 20, (off_t{64} << 20) / 512, 0},
                      // Blocks past its length (preallocated) leave nothing to fill.
                      FillCase{"HoldsMoreThanItsLength", 4096, 16, 0}),
    testing::CaseName());

} // namespace

} // namespace tavolen::core
