#include "core/Files.h"

#include "support/FileSizeLimit.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tavolen::core {

TEST(Files, AtomicWriteCreatesParentsAndReplacesWholeFile)
{
    testing::TemporaryFolder folder;
    const QString path = folder.filePath(QStringLiteral("a/b/data.json"));
    writeFileAtomically(path, "first");
    writeFileAtomically(path, "second, longer");
    EXPECT_EQ(readFile(path), QByteArray("second, longer"));
    EXPECT_EQ(QDir(folder.filePath(QStringLiteral("a/b"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("data.json")});
}

TEST(Files, FailedWriteLeavesTheOldFileWhole)
{
    testing::TemporaryFolder folder;
    const QString path = folder.write(QStringLiteral("data.json"), "old");
    {
        const testing::FileSizeLimit limit(4);
        EXPECT_THROW(writeFileAtomically(path, "new and longer"), FileError);
    }
    EXPECT_EQ(readFile(path), QByteArray("old"));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("data.json")});
}

TEST(Files, WriteOverAFolderFailsAndKeepsIt)
{
    testing::TemporaryFolder folder;
    QDir().mkpath(folder.filePath(QStringLiteral("data.json/inner")));
    EXPECT_THROW(writeFileAtomically(folder.filePath(QStringLiteral("data.json")), "x"), FileError);
    EXPECT_TRUE(QFileInfo(folder.filePath(QStringLiteral("data.json/inner"))).isDir());
}

TEST(Files, ReadingAMissingFileOrAFolderFails)
{
    testing::TemporaryFolder folder;
    EXPECT_THROW((void)readFile(folder.filePath(QStringLiteral("missing"))), FileError);
    EXPECT_THROW((void)readFile(folder.path()), FileError);
}

} // namespace tavolen::core
