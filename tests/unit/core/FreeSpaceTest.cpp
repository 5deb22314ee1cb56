#include "core/FreeSpace.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/FolderDescriptor.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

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

// The room of images root writes for the user: held by the file, and given back where it was not
// written, the data kept.
class FreeSpaceRoomTest : public ::testing::Test
{
protected:
    static constexpr off_t block = 4096;
    static constexpr off_t length = off_t{8} << 20;

    // A new sparse file of `length` bytes below the folder, with a block of `byte`s at each of
    // `written`, held open.
    FileDescriptor sparseFile(const char *name, std::initializer_list<off_t> written) const
    {
        FileDescriptor file(::open(QFile::encodeName(m_folder.filePath(QLatin1String(name))),
                                   O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                   0600));
        EXPECT_TRUE(file.valid());
        EXPECT_EQ(::ftruncate(file.get(), length), 0);
        for (const off_t offset : written) {
            writeBlock(file, offset);
        }
        EXPECT_EQ(::fsync(file.get()), 0);
        return file;
    }

    // A block of a byte that tells its place, at `offset`.
    static void writeBlock(const FileDescriptor &file, off_t offset)
    {
        const QByteArray bytes(block, char('a' + offset / block % 26));
        EXPECT_EQ(::pwrite(file.get(), bytes.constData(), block, offset), block);
    }

    static quint64 heldOf(const FileDescriptor &file)
    {
        struct stat status
        {};
        EXPECT_EQ(::fstat(file.get(), &status), 0);
        return FreeSpace::heldBytes(status);
    }

    // Whether the file reads as the blocks written at `written` and zeros elsewhere.
    static bool readsAs(const FileDescriptor &file, std::initializer_list<off_t> written)
    {
        QByteArray expected(length, '\0');
        for (const off_t offset : written) {
            expected.replace(offset, block, QByteArray(block, char('a' + offset / block % 26)));
        }
        QByteArray bytes(length, '\x7f');
        return ::pread(file.get(), bytes.data(), length, 0) == length && bytes == expected;
    }

    testing::TemporaryFolder m_folder;
};

// A block written after the allocation is still in the page cache when the room is given back:
// it is written out first, not punched away with the room around it. Nothing goes back while
// another open description of the image (a writer's, or its loop device's) holds its claim.
TEST_F(FreeSpaceRoomTest, HoldsTheLengthAndGivesBackOnlyWhatWasNotWritten)
{
    const FileDescriptor image = sparseFile("image", {block * 16});
    try {
        FreeSpace::allocate(image.get(), nullptr, QStringLiteral("image"), QStringLiteral("It"));
    } catch (const FileError &error) {
        GTEST_SKIP() << error.what();
    }
    if (heldOf(image) == quint64(block)) {
        GTEST_SKIP() << "this file system does not allocate ahead";
    }
    EXPECT_GE(heldOf(image), quint64(length));
    writeBlock(image, block * 1000);
    {
        const FileDescriptor writer(
            ::open(QFile::encodeName(descriptorPath(image.get())).constData(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(FreeSpace::claim(writer.get(), QStringLiteral("image")));
        EXPECT_EQ(FreeSpace::giveBack(image.get(), QStringLiteral("image")), 0U);
        EXPECT_GE(heldOf(image), quint64(length));
    }
    const quint64 given = FreeSpace::giveBack(image.get(), QStringLiteral("image"));
    EXPECT_EQ(given, quint64(length - 2 * block));
    // The two blocks written, and perhaps a block of the file system's own for the extents.
    EXPECT_LE(heldOf(image), quint64(3 * block));
    EXPECT_TRUE(readsAs(image, {block * 16, block * 1000}));
}

// A copy is allocated where its source holds data, nothing more.
TEST_F(FreeSpaceRoomTest, AllocatesACopyWhereItsSourceHoldsData)
{
    const FileDescriptor source = sparseFile("source", {0, block * 300, block * 301});
    const FileDescriptor copy = sparseFile("copy", {});
    FreeSpace::allocate(
        copy.get(), nullptr, QStringLiteral("copy"), QStringLiteral("It"), source.get());
    EXPECT_EQ(heldOf(copy), heldOf(source));
    EXPECT_TRUE(readsAs(copy, {}));
}

} // namespace

} // namespace tavolen::core
