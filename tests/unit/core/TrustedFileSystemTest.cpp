/*
 * Tests TrustedFileSystem's two checks: that the blocks under a file system are root's alone, and
 * that a folder or home folder is fit to anchor the trusted file system. FakeSysfs lays out a
 * sysfs-like tree of disks, loop devices, partitions and device-mapper slaves inside a temporary
 * folder. whyBlocksUntrusted is then pointed at that tree instead of the real one. Each table case
 * plants a layout, and its expected refusal has the {file} and {outer} placeholders filled in with
 * real paths before comparing. Tests that chown files, or that need a home folder, skip themselves
 * when the process is not root or the account has no home.
 */
#include "core/TrustedFileSystem.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace tavolen::core {

namespace {

// Converts a path to the local 8-bit file name encoding that the POSIX calls below expect.
QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// A sysfs tree in a test's folder, with block devices as the kernel lays them out.
class FakeSysfs
{
public:
    // The root stands in for /sys. The constructor only stores it, so nothing exists on disk until
    // the first device is added.
    explicit FakeSysfs(const QString &root)
        : m_root(root)
    {}

    [[nodiscard]] const QString &root() const { return m_root; }

    // A device's folder, by its path below the virtual devices ("loop3", "loop3/loop3p1"), listed
    // under its number.
    void device(dev_t number, const QString &path) const
    {
        // Makes the device's folder under devices/virtual/block, then a link named "major:minor"
        // under dev/block that points to it relatively. For example, 7:3 at "loop3" gives
        // dev/block/7:3 -> ../../devices/virtual/block/loop3. A failed ASSERT here returns from
        // this helper only: the test continues but is marked failed.
        const QString folder = blocks() + path;
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString links = m_root + QStringLiteral("/dev/block");
        ASSERT_TRUE(QDir().mkpath(links));
        const QString link
            = QStringLiteral("%1/%2:%3").arg(links).arg(::major(number)).arg(::minor(number));
        ASSERT_EQ(
            ::symlink(encoded(QStringLiteral("../../devices/virtual/block/") + path).constData(),
                      encoded(link).constData()),
            0);
    }
    // A loop device attached to `backingFile`.
    void loop(dev_t number, const QString &name, const QByteArray &backingFile) const
    {
        device(number, name);
        // The backing file's path is written followed by a newline, as the kernel's own file
        // carries one.
        write(name + QStringLiteral("/loop/backing_file"), backingFile + '\n');
    }
    void partition(dev_t number, const QString &disk, const QString &name) const
    {
        device(number, disk + u'/' + name);
        // The partition's folder is nested inside its disk's folder, which is what ties it to the
        // parent device. The "partition" file in it marks it as a partition.
        write(disk + u'/' + name + QStringLiteral("/partition"), "1\n");
    }
    // A device-mapper device over `slave`, as sysfs links them.
    void mapped(dev_t number, const QString &name, const QString &slave) const
    {
        device(number, name);
        // Each slaves link points two levels up, at the slave's own folder. For example,
        // dm-0/slaves/loop4 -> ../../loop4.
        const QString slaves = blocks() + name + QStringLiteral("/slaves");
        ASSERT_TRUE(QDir().mkpath(slaves));
        ASSERT_EQ(::symlink(encoded(QStringLiteral("../../") + slave).constData(),
                            encoded(slaves + u'/' + slave).constData()),
                  0);
    }

private:
    [[nodiscard]] QString blocks() const
    {
        return m_root + QStringLiteral("/devices/virtual/block/");
    }
    void write(const QString &name, const QByteArray &bytes) const
    {
        // The name is relative to the virtual block folder. Missing parent folders are made first,
        // because a partition's files sit below its disk's folder.
        QFile file(blocks() + name);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QString m_root;
};

// A file of `owner` with `mode`, to back a loop device.
QString
backingFile(const testing::TemporaryFolder &folder, const QString &name, uid_t owner, mode_t mode)
{
    // Only the owner and mode differ between cases; the content is a few placeholder bytes.
    QString path = folder.write(name, "blocks");
    EXPECT_EQ(::chown(encoded(path).constData(), owner, owner), 0);
    EXPECT_EQ(::chmod(encoded(path).constData(), mode), 0);
    return path;
}

// The home folder of the served user lies on the file system of `device`.
const dev_t device = ::makedev(7, 3);
// The user's backing files are owned by this id. The refusal texts in the table spell out 1000
// literally, so they must change together with it.
constexpr uid_t user = 1000;

// One row of the block-device table.
struct BlocksCase
{
    // The case name that CaseName gives to the instance.
    std::string name;
    // Lays out the devices and the files behind them.
    std::function<void(const FakeSysfs &, const testing::TemporaryFolder &)> plant;
    // What the refusal says, with {file} and {outer} for the paths of the files "home.img" and
    // "outer.img"; none when the blocks are root's alone.
    std::optional<QString> refusal;
};

class TrustedFileSystemBlocks : public ::testing::TestWithParam<BlocksCase>
{};

// A home file system on a loop device whose file the user (or anyone but root) may write carries
// whatever owners they wrote into its blocks: it is refused, through any stack of devices over
// the loop device, and the refusal names the file. Other block devices are taken.
TEST_P(TrustedFileSystemBlocks, AreRootsAloneOrTheRefusalNamesTheBackingFile)
{
    // Giving files to root and to user 1000 needs chown, which only root may do.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "backing files of root's and a user's are made by root";
    }
    const testing::TemporaryFolder folder;
    const FakeSysfs sysfs(folder.filePath(QStringLiteral("sys")));
    ASSERT_TRUE(QDir().mkpath(sysfs.root()));
    GetParam().plant(sysfs, folder);

    // The second argument makes the check read the fake tree instead of the real sysfs.
    const std::optional<QString> why = TrustedFileSystem::whyBlocksUntrusted(device, sysfs.root());

    // A case without a refusal expects no reason at all.
    if (!GetParam().refusal) {
        EXPECT_EQ(why, std::nullopt);
        return;
    }
    ASSERT_TRUE(why.has_value());
    // The placeholders are replaced with real paths in this test's folder, because those paths
    // differ on every run.
    QString expected = *GetParam().refusal;
    expected.replace(QStringLiteral("{file}"), folder.filePath(QStringLiteral("home.img")));
    expected.replace(QStringLiteral("{outer}"), folder.filePath(QStringLiteral("outer.img")));
    EXPECT_EQ(*why, expected);
}

// Each call creates home.img afresh in the given folder, owned by user 1000 with mode 0600. It
// returns the encoded path, ready to be written as a backing file.
const auto usersFile = [](const testing::TemporaryFolder &folder) {
    return encoded(backingFile(folder, QStringLiteral("home.img"), user, 0600));
};
// Same as usersFile but owned by root, a file the check accepts.
const auto rootsFile = [](const testing::TemporaryFolder &folder) {
    return encoded(backingFile(folder, QStringLiteral("home.img"), 0, 0600));
};

// The first three cases are accepted: no entry for the device, a plain disk, and a loop device
// over root's file. The rest are refused: a user's file, a file others may write, a deleted file,
// and a link in the file's place. A device-mapper device and a partition over a user's loop device
// are refused too. So is root's file when the folder holding it sits on a loop device backed by a
// user's file.
INSTANTIATE_TEST_SUITE_P(
    Table,
    TrustedFileSystemBlocks,
    ::testing::Values(
        BlocksCase{"NoBlockDevice",
                   [](const FakeSysfs &, const testing::TemporaryFolder &) {},
                   std::nullopt},
        BlocksCase{"ADisk",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &) {
                       sysfs.device(device, QStringLiteral("nvme0n1"));
                   },
                   std::nullopt},
        BlocksCase{"ALoopDeviceOverRootsFile",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &folder) {
                       sysfs.loop(device, QStringLiteral("loop3"), rootsFile(folder));
                   },
                   std::nullopt},
        BlocksCase{"ALoopDeviceOverTheUsersFile",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &folder) {
                       sysfs.loop(device, QStringLiteral("loop3"), usersFile(folder));
                   },
                   QStringLiteral(
                       "the loop device loop3, whose backing file {file} belongs to user 1000")},
        BlocksCase{"ALoopDeviceOverAFileOthersMayWrite",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &folder) {
                       sysfs.loop(
                           device,
                           QStringLiteral("loop3"),
                           encoded(backingFile(folder, QStringLiteral("home.img"), 0, 0666)));
                   },
                   QStringLiteral("the loop device loop3, whose backing file {file} may be written "
                                  "by others (mode 0666)")},
        BlocksCase{"ALoopDeviceWhoseFileIsGone",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &folder) {
                       // The " (deleted)" suffix follows the form the kernel gives a backing file
                       // that is gone. The refusal quotes the whole text, suffix included, plus
                       // the system error for the missing path.
                       sysfs.loop(device,
                                  QStringLiteral("loop3"),
                                  encoded(folder.filePath(QStringLiteral("home.img")))
                                      + " (deleted)");
                   },
                   QStringLiteral("the loop device loop3, whose backing file {file} (deleted) "
                                  "cannot be found (No such file or directory)")},
        BlocksCase{"ALinkInTheBackingFilesPlace",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &folder) {
                       // The link's target is root's own file with mode 0600, so the only reason
                       // for refusal is that a link stands where the file should be.
                       const QByteArray target
                           = encoded(backingFile(folder, QStringLiteral("root.img"), 0, 0600));
                       const QByteArray link = encoded(folder.filePath(QStringLiteral("home.img")));
                       ASSERT_EQ(::symlink(target.constData(), link.constData()), 0);
                       sysfs.loop(device, QStringLiteral("loop3"), link);
                   },
                   QStringLiteral("the loop device loop3, whose backing file {file} is not a "
                                  "regular file")},
        BlocksCase{"ADeviceMapperDeviceOverTheUsersLoopDevice",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &folder) {
                       // The user's loop device gets the number 7:4, so only dm-0 carries the
                       // tested number 7:3. The refusal must then trace the chain from dm-0 down
                       // to loop4 and its file.
                       sysfs.loop(::makedev(7, 4), QStringLiteral("loop4"), usersFile(folder));
                       sysfs.mapped(device, QStringLiteral("dm-0"), QStringLiteral("loop4"));
                   },
                   QStringLiteral("the device dm-0 over the loop device loop4, whose backing file "
                                  "{file} belongs to user 1000")},
        BlocksCase{"APartitionOfTheUsersLoopDevice",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &folder) {
                       // The partition, not the disk, carries the tested number, so the refusal
                       // names the partition first and its disk second.
                       sysfs.loop(::makedev(7, 4), QStringLiteral("loop4"), usersFile(folder));
                       sysfs.partition(device, QStringLiteral("loop4"), QStringLiteral("loop4p1"));
                   },
                   QStringLiteral("the partition loop4p1 of the loop device loop4, whose backing "
                                  "file {file} belongs to user 1000")},
        BlocksCase{"RootsFileOnTheUsersLoopDevice",
                   [](const FakeSysfs &sysfs, const testing::TemporaryFolder &folder) {
                       // The folder that holds both files lies on a loop device in turn.
                       const QString outer
                           = backingFile(folder, QStringLiteral("outer.img"), user, 0600);
                       struct stat holding
                       {};
                       // The test folder's own device number is registered as loop4, backed by
                       // outer.img. home.img itself passes the owner and mode checks, so the
                       // refusal comes from the file system that holds it.
                       ASSERT_EQ(::stat(encoded(folder.path()).constData(), &holding), 0);
                       sysfs.loop(holding.st_dev, QStringLiteral("loop4"), encoded(outer));
                       sysfs.loop(device, QStringLiteral("loop3"), rootsFile(folder));
                   },
                   QStringLiteral("the loop device loop3, whose backing file {file} lies on the "
                                  "loop device loop4, whose backing file {outer} belongs to user "
                                  "1000")}),
    testing::CaseName());

} // namespace

// The folder that names the trusted file system is this process's own: a folder someone else may
// write, or a link in its place, is refused.
TEST(TrustedFileSystem, AnAnchorFolderIsThisProcesssOwnAndWritableByItAlone)
{
    // The folder is made with mode 0755 and holds a file, and opening that file is accepted.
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
    // Each refused layout is then made under a fresh name, and ofOwnFolder must throw a FileError
    // whose description contains the expected text.
    const std::vector<Refused> refused{
        {"shared",
         [](const QByteArray &path) {
             ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
             // chmod runs after mkdir because the umask may strip group write from mkdir's mode.
             // 0775 gives the group write access, which the check refuses.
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
        // Giving the folder to user 1234 needs root, so that entry is skipped otherwise.
        if (entry.needsRoot && ::geteuid() != 0) {
            continue;
        }
        const QString path = folder.filePath(QString::fromLatin1(entry.name));
        entry.make(encoded(path));
        try {
            (void)TrustedFileSystem::ofOwnFolder(path);
            // ADD_FAILURE rather than FAIL, so the loop still tries the remaining entries.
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
    // Skipped when the account has no home folder, or when the path given is not a folder.
    const std::optional<QString> home = homeFolderOf(::getuid());
    if (!home || !QFileInfo(*home).isDir()) {
        GTEST_SKIP() << "this user has no home folder";
    }
    const FileDescriptor opened(
        ::open(encoded(*home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(TrustedFileSystem::ofHomeFolder(::getuid()).whyUntrusted(opened.get()), std::nullopt);

    // The refusal is expected only when the /dev/shm folder's device number differs from the home
    // folder's. On the same device there is nothing to refuse.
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

    // A user id chosen high enough to have no account, for which ofHomeFolder must throw
    // FileError.
    constexpr uid_t noAccount = 3'999'999'999U;
    EXPECT_THROW((void)TrustedFileSystem::ofHomeFolder(noAccount), FileError);
}

// A home folder mounted from an image file of the user's names no trusted file system: the
// refusal names the file and the option that names a folder elsewhere.
TEST(TrustedFileSystem, AHomeFolderOnTheUsersLoopDeviceIsRefused)
{
    const std::optional<QString> home = homeFolderOf(::getuid());
    if (::geteuid() != 0 || !home || !QFileInfo(*home).isDir()) {
        GTEST_SKIP() << "needs root, with a home folder";
    }
    const testing::TemporaryFolder folder;
    const FakeSysfs sysfs(folder.filePath(QStringLiteral("sys")));
    // The fake root does not exist yet. With no entry for the home folder's device, the home
    // folder is accepted.
    EXPECT_NO_THROW((void)TrustedFileSystem::ofHomeFolder(::getuid(), sysfs.root()));

    struct stat info
    {};
    ASSERT_EQ(::stat(encoded(*home).constData(), &info), 0);
    // The home folder's real device number is registered as loop7, backed by the user's file, so
    // the check sees the home folder on the user's loop device.
    sysfs.loop(info.st_dev, QStringLiteral("loop7"), usersFile(folder));
    try {
        (void)TrustedFileSystem::ofHomeFolder(::getuid(), sysfs.root());
        ADD_FAILURE() << "the home folder's file system was taken";
    } catch (const FileError &error) {
        // The error must both trace the chain down to the backing file and name the
        // --trusted-file-system-anchor option, so the message tells the user how to point at a
        // folder elsewhere.
        for (const QString &named :
             {QStringLiteral("lies on the loop device loop7, whose backing file %1 belongs to user "
                             "1000")
                  .arg(folder.filePath(QStringLiteral("home.img"))),
              QStringLiteral("--trusted-file-system-anchor")}) {
            EXPECT_TRUE(error.description().contains(named))
                << error.what() << "\nlacks: " << named.toStdString();
        }
    }
}

} // namespace tavolen::core
