/*
 * Builds ext4 root file system images from a folder with RootFilesystem, run to completion through
 * runSync with a real CommandRunner. A good build must give an image of exactly the asked byte
 * size that is sparse, has mode 0600 and is the only file left beside the tree. Each failure case
 * must throw a RootFilesystemError with the expected reason that names the image, and must leave
 * no file behind.
 */
#include "containers/RootFilesystem.h"

#include "core/CommandRunner.h"

#include "support/ByteSizes.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tavolen::containers {
namespace {

using testing::mebibyte;

TEST(RootFilesystem, MakesASparseFileOfExactlyTheAskedSize)
{
    testing::TemporaryFolder folder;
    folder.write(QStringLiteral("tree/etc/hostname"), "container\n");
    const QString image = folder.filePath(QStringLiteral("rootfs.ext4"));
    // 64 mebibytes plus 512 bytes: the image must still come out at exactly this byte count and
    // not be rounded to a block boundary.
    const qint64 size = 64 * mebibyte + 512; // not a whole number of blocks
    testing::runSync(RootFilesystem(std::make_shared<core::CommandRunner>())
                         .make(folder.filePath(QStringLiteral("tree")), image, size));
    EXPECT_EQ(QFileInfo(image).size(), size);
    // Sparseness: fewer than a quarter of the bytes, here about 16 mebibytes, may be allocated on
    // disk, which cannot hold if the image was filled with written zeros.
    EXPECT_LT(RootFilesystem::allocatedSize(image), static_cast<quint64>(size / 4));
    struct stat info
    {};
    ASSERT_EQ(::stat(QFile::encodeName(image).constData(), &info), 0);
    // Only the permission bits, setuid, setgid and sticky included, are compared; the file type
    // bits of st_mode are masked off.
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    // The image must be the only entry in fileNames(), so a temporary file left by the build would
    // show up here.
    EXPECT_EQ(folder.fileNames(), QStringList{QStringLiteral("rootfs.ext4")});
}

// A root file system that cannot be made: no file (not even a temporary one) is left.
struct MakeFailureCase
{
    const char *name;
    qint64 size;
    QString program;
    const char *folder;
    RootFilesystemError::Reason reason;
};

class RootFilesystemFailure : public ::testing::TestWithParam<MakeFailureCase>
{};

TEST_P(RootFilesystemFailure, IsAClearErrorAndLeavesNoFile)
{
    testing::TemporaryFolder folder;
    // Two mebibytes of content, so the one-mebibyte image of the TooSmallForTheFolder case cannot
    // hold the tree.
    folder.write(QStringLiteral("tree/big"), QByteArray(2 * mebibyte, 'x'));
    const QString image = folder.filePath(QStringLiteral("rootfs.ext4"));
    const MakeFailureCase &failure = GetParam();
    try {
        testing::runSync(
            RootFilesystem(std::make_shared<core::CommandRunner>(), failure.program)
                .make(folder.filePath(QString::fromUtf8(failure.folder)), image, failure.size));
        ADD_FAILURE() << "a root file system was made";
    } catch (const RootFilesystemError &error) {
        EXPECT_EQ(error.reason(), failure.reason) << error.what();
        EXPECT_EQ(error.imageFile(), image);
        EXPECT_TRUE(error.description().contains(image)) << error.what();
    }
    // Checked after the try as well, so the folder must be free of files on the thrown path and on
    // the unexpected success path; the names are printed on failure.
    EXPECT_TRUE(folder.fileNames().isEmpty()) << folder.fileNames().join(' ').toStdString();
}

// Each case pairs one bad input with the reason it must give: a zero size, a folder that does not
// exist, one mebibyte for two mebibytes of content, and a program path that does not exist; the
// other cases pass an empty QString as the program.
INSTANTIATE_TEST_SUITE_P(
    Containers,
    RootFilesystemFailure,
    ::testing::Values(
        MakeFailureCase{"ZeroSize", 0, QString(), "tree", RootFilesystemError::Reason::InvalidSize},
        MakeFailureCase{"MissingFolder",
                        64 * mebibyte,
                        QString(),
                        "nothing",
                        RootFilesystemError::Reason::MissingFolder},
        MakeFailureCase{"TooSmallForTheFolder",
                        mebibyte,
                        QString(),
                        "tree",
                        RootFilesystemError::Reason::ProgramFailed},
        MakeFailureCase{"ProgramMissing",
                        64 * mebibyte,
                        QStringLiteral("/nonexistent/mke2fs"),
                        "tree",
                        RootFilesystemError::Reason::ProgramMissing}),
    [](const ::testing::TestParamInfo<MakeFailureCase> &test) { return test.param.name; });

} // namespace
} // namespace tavolen::containers
