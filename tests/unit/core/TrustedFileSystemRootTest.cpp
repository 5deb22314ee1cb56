#include "core/TrustedFileSystem.h"

#include "support/AttachedFileSystem.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::core {

// A file system on a real loop device, as the kernel's sysfs shows it: taken while its image file
// is root's alone, refused with the file's name once the file is a user's.
TEST(TrustedFileSystemRoot, ALoopDeviceIsTakenOnlyOverAFileOfRootsAlone)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "attaching a loop device needs root";
    }
    const testing::TemporaryFolder folder;
    const QString image = folder.filePath(QStringLiteral("home.img"));
    const testing::AttachedFileSystem attached(
        image, folder.filePath(QStringLiteral("home")), qint64{16} << 20);
    ASSERT_TRUE(attached.failure().isEmpty()) << attached.failure().toStdString();
    struct stat mounted
    {};
    ASSERT_EQ(::stat(QFile::encodeName(attached.mountPoint()).constData(), &mounted), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(image).constData(), 0600), 0);
    EXPECT_EQ(TrustedFileSystem::whyBlocksUntrusted(mounted.st_dev), std::nullopt);

    ASSERT_EQ(::chown(QFile::encodeName(image).constData(), 65534, 65534), 0);
    const QString device = attached.device().section(u'/', -1);
    EXPECT_EQ(TrustedFileSystem::whyBlocksUntrusted(mounted.st_dev),
              QStringLiteral("the loop device %1, whose backing file %2 belongs to user 65534")
                  .arg(device, image));
}

} // namespace tavolen::core
