/*
 * Checks that FileClone::clone, run to completion by runSync, copies a file's bytes and
 * permissions to a new name, replaces an existing destination whole, and leaves only the source
 * and destination in the folder. When the clone reports a sparse copy, the copy must also keep the
 * source's holes unallocated. A missing source or a directory source must fail with
 * core::FileError, both through the coroutine and through cloneBlocking, and leave an existing
 * destination unchanged.
 */
#include "containers/FileClone.h"

#include "containers/RootFilesystem.h"
#include "core/Files.h"

#include "support/ByteSizes.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tavolen::containers {
namespace {

using testing::mebibyte;

// A 64 MiB file that is mostly hole: three small data regions, one of them written zeros.
QString makeSparseFile(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // Resizing first fixes the length at 64 MiB without writing data, so only the regions written
    // below are data and everything between them is hole.
    EXPECT_TRUE(file.resize(64 * mebibyte));
    file.seek(0);
    file.write(QByteArray(4096, 'a'));
    file.seek(30 * mebibyte + 123);
    file.write("in the middle");
    file.seek(50 * mebibyte);
    // A whole mebibyte of written zeros: a sparse copy must not allocate it either, or the 64 KiB
    // bound in the test is exceeded by this region alone.
    file.write(QByteArray(mebibyte, '\0'));
    file.seek(64 * mebibyte - 3);
    file.write("end");
    file.close();
    // A restricted mode, so equal permissions in the test show that they were copied.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    return path;
}

TEST(FileClone, CopiesASparseFileAtTheCostOfItsData)
{
    testing::TemporaryFolder folder;
    const QString source = makeSparseFile(folder.filePath(QStringLiteral("rootfs.ext4")));
    const QString copy = folder.filePath(QStringLiteral("template.ext4"));

    // The returned method tells how the clone was made, and only a sparse copy is held to the
    // allocation bound below.
    const CloneMethod method = testing::runSync(FileClone::clone(source, copy));

    EXPECT_EQ(core::readFile(copy), core::readFile(source));
    EXPECT_EQ(QFileInfo(copy).permissions(), QFileInfo(source).permissions());
    // No temporary file from the clone may remain beside the two named files.
    EXPECT_EQ(folder.fileNames(),
              (QStringList{QStringLiteral("rootfs.ext4"), QStringLiteral("template.ext4")}));
    if (method == CloneMethod::SparseCopy) {
        // Holes and the written zeros stay unallocated.
        EXPECT_LT(RootFilesystem::allocatedSize(copy), 64 * 1024U);
    }
}

TEST(FileClone, ReplacesTheDestinationWhole)
{
    testing::TemporaryFolder folder;
    const QString source = folder.write(QStringLiteral("new.ext4"), "new content");
    const QString destination = folder.write(QStringLiteral("old.ext4"), "old content, longer");
    (void)testing::runSync(FileClone::clone(source, destination));
    EXPECT_EQ(core::readFile(destination), QByteArray("new content"));
}

TEST(FileClone, FailureLeavesTheDestinationAndNoTemporaryFile)
{
    testing::TemporaryFolder folder;
    const QString destination = folder.write(QStringLiteral("kept.ext4"), "kept");
    EXPECT_THROW((void)testing::runSync(FileClone::clone(
                     folder.filePath(QStringLiteral("missing.ext4")), destination)),
                 core::FileError);
    // A directory as the source also fails, here through the blocking form.
    EXPECT_THROW((void)FileClone::cloneBlocking(folder.path(), destination), core::FileError);
    EXPECT_EQ(core::readFile(destination), QByteArray("kept"));
    EXPECT_EQ(folder.fileNames(), QStringList{QStringLiteral("kept.ext4")});
}

} // namespace
} // namespace tavolen::containers
