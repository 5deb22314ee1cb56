#include "core/Files.h"

#include "support/FileSizeLimit.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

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

TEST(Files, BoundedReadTakesOnlyRegularFilesWithinTheBound)
{
    testing::TemporaryFolder folder;
    const QString file = folder.write(QStringLiteral("root.crt"), QByteArray(100, 'x'));
    EXPECT_EQ(readRegularFile(file, 100), QByteArray(100, 'x'));
    EXPECT_EQ(readRegularFile(folder.write(QStringLiteral("empty"), {}), 100), QByteArray());

    const QString link = folder.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(file, link));
    const QString fifo = folder.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const struct
    {
        QString path;
        QString reason;
    } refusals[] = {
        {file, QStringLiteral("Is larger than 99 bytes.")},
        {link, QStringLiteral("Is a symbolic link, not a regular file.")},
        {fifo, QStringLiteral("Is not a regular file.")},
        {folder.path(), QStringLiteral("Is not a regular file.")},
    };
    for (const auto &refusal : refusals) {
        try {
            (void)readRegularFile(refusal.path, 99);
            ADD_FAILURE() << refusal.path.toStdString() << " was read";
        } catch (const FileError &error) {
            EXPECT_EQ(error.description(), refusal.path + QStringLiteral(": ") + refusal.reason);
        }
    }
    EXPECT_THROW((void)readRegularFile(folder.filePath(QStringLiteral("missing")), 99), FileError);
}

} // namespace tavolen::core
