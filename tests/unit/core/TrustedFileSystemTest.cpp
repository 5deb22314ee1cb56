#include "core/TrustedFileSystem.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"

#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavolen::core {

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

// The folder that names the trusted file system is this process's own: a folder someone else may
// write, or a link in its place, is refused.
TEST(TrustedFileSystem, AnAnchorFolderIsThisProcesssOwnAndWritableByItAlone)
{
    const testing::TemporaryFolder folder;
    const QString own = folder.filePath(QStringLiteral("own"));
    ASSERT_TRUE(QDir().mkpath(own));
    ASSERT_EQ(::chmod(encoded(own).constData(), 0755), 0);
    const QString image = folder.write(QStringLiteral("own/image.ext4"), "image");
    const FileDescriptor opened(::open(encoded(image).constData(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(TrustedFileSystem::ofOwnFolder(own).whyUntrusted(opened.get()), std::nullopt);

    struct Refused
    {
        const char *name;
        std::function<void(const QByteArray &)> make;
        const char *text;
        bool needsRoot;
    };
    const std::vector<Refused> refused{
        {"shared",
         [](const QByteArray &path) {
             ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
             ASSERT_EQ(::chmod(path.constData(), 0775), 0);
         },
         "Others may write the folder (mode 0775).",
         false},
        {"link",
         [&](const QByteArray &path) { ASSERT_EQ(::symlink(encoded(own), path.constData()), 0); },
         "Is a symbolic link, not a folder.",
         false},
        {"users",
         [](const QByteArray &path) {
             ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
             ASSERT_EQ(::chown(path.constData(), 1234, 1234), 0);
         },
         "The folder belongs to user 1234",
         true},
    };
    for (const Refused &entry : refused) {
        if (entry.needsRoot && ::geteuid() != 0) {
            continue;
        }
        const QString path = folder.filePath(QString::fromLatin1(entry.name));
        entry.make(encoded(path));
        try {
            (void)TrustedFileSystem::ofOwnFolder(path);
            ADD_FAILURE() << entry.name << " was taken";
        } catch (const FileError &error) {
            EXPECT_TRUE(error.description().contains(QString::fromLatin1(entry.text)))
                << error.what();
        }
    }
}

// Without an anchor the user database's home folder names the file system; an account without one
// names none.
TEST(TrustedFileSystem, TheHomeFolderOfTheUserDatabaseNamesTheDefault)
{
    const std::optional<QString> home = homeFolderOf(::getuid());
    if (!home || !QFileInfo(*home).isDir()) {
        GTEST_SKIP() << "this user has no home folder";
    }
    const FileDescriptor opened(
        ::open(encoded(*home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(TrustedFileSystem::ofHomeFolder(::getuid()).whyUntrusted(opened.get()), std::nullopt);

    const testing::TemporaryFolder elsewhere(QStringLiteral("/dev/shm"));
    const FileDescriptor other(
        ::open(encoded(elsewhere.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat homeStatus
    {};
    struct stat otherStatus
    {};
    if (::fstat(opened.get(), &homeStatus) == 0 && ::fstat(other.get(), &otherStatus) == 0
        && homeStatus.st_dev != otherStatus.st_dev) {
        EXPECT_NE(TrustedFileSystem::ofHomeFolder(::getuid()).whyUntrusted(other.get()),
                  std::nullopt);
    }

    constexpr uid_t noAccount = 3'999'999'999U;
    EXPECT_THROW((void)TrustedFileSystem::ofHomeFolder(noAccount), FileError);
}

} // namespace tavolen::core
