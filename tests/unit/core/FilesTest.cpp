#include "core/Files.h"

#include "FifoAtPath.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

TEST(Files, ReadingAFifoOrADeviceFailsWithoutWaitingOrReading)
{
    testing::TemporaryFolder folder;
    const QString fifoPath = folder.filePath(QStringLiteral("fifo.json"));
    const testing::FifoAtPath fifo(fifoPath);
    const QString devicePath = folder.filePath(QStringLiteral("device.json"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), devicePath));
    for (const QString &path : {fifoPath, devicePath}) {
        try {
            (void)readFile(path);
            ADD_FAILURE() << "read " << path.toStdString();
        } catch (const FileError &error) {
            EXPECT_EQ(error.description(), path + QStringLiteral(": Not a regular file."));
        }
    }
}

// What a write of data.json finds beside it, and whether it removes it.
TEST(Files, AWriteRemovesTheTemporaryFilesOfKilledWritesOnly)
{
    testing::TemporaryFolder folder;
    const QString path = folder.write(QStringLiteral("data.json"), "old");
    (void)folder.write(QStringLiteral(".data.json.Ab12Cd"), "left by a killed write");
    (void)folder.write(QStringLiteral(".data.json.Zz98Yy"), "a write in progress");
    (void)folder.write(QStringLiteral(".data.json.short"), "another name");
    (void)folder.write(QStringLiteral(".other.json.Ab12Cd"), "another file's");
    (void)folder.write(QStringLiteral("kept"), "linked to");
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("kept")),
                            folder.filePath(QStringLiteral(".data.json.Link01"))));
    // A write in progress holds a lock on its temporary file.
    const int inProgress = ::open(
        QFile::encodeName(folder.filePath(QStringLiteral(".data.json.Zz98Yy"))).constData(),
        O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inProgress, 0);
    ASSERT_EQ(::flock(inProgress, LOCK_EX), 0);

    writeFileAtomically(path, "new");
    ::close(inProgress);

    EXPECT_EQ(readFile(path), QByteArray("new"));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
              (QStringList{QStringLiteral(".data.json.Link01"),
                           QStringLiteral(".data.json.Zz98Yy"),
                           QStringLiteral(".data.json.short"),
                           QStringLiteral(".other.json.Ab12Cd"),
                           QStringLiteral("data.json"),
                           QStringLiteral("kept")}));
    EXPECT_EQ(folder.read(QStringLiteral("kept")), QByteArray("linked to"));
}

} // namespace tavolen::core
