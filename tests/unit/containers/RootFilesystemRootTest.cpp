#include "containers/ContainerHost.h"
#include "containers/FileClone.h"
#include "containers/LayerUnpacker.h"
#include "containers/LoopMount.h"
#include "containers/RootFilesystem.h"
#include "core/CommandRunner.h"
#include "core/FolderDescriptor.h"

#include "LayerBuilder.h"
#include "support/AttachedFileSystem.h"
#include "support/CaseName.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStorageInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace tavolen::containers {
namespace {

using testing::LayerBuilder;
using B = LayerBuilder;

constexpr qint64 mebibyte = qint64(1) << 20;

struct stat statOf(const QString &path)
{
    struct stat info
    {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A process holding a copy of a mount namespace, made by `unshare --mount` run through the
// command `through` (none: a copy of this test's), until it ends.
class NamespaceCopy
{
public:
    explicit NamespaceCopy(QStringList through = {})
    {
        QStringList command = through << QStringLiteral("unshare") << QStringLiteral("--mount")
                                      << QStringLiteral("--") << QStringLiteral("sh")
                                      << QStringLiteral("-c")
                                      << QStringLiteral("echo made; exec sleep 600");
        const QString program = command.takeFirst();
        m_process.start(program, command);
        if (!m_process.waitForReadyRead(int(testing::generousDeadline.count()))
            || m_process.readAllStandardOutput().trimmed() != "made") {
            m_failure = QString::fromLocal8Bit(m_process.readAllStandardError());
            m_failure += QStringLiteral(" (the copy was not made)");
        }
    }
    ~NamespaceCopy() { end(); }
    NamespaceCopy(const NamespaceCopy &) = delete;
    NamespaceCopy &operator=(const NamespaceCopy &) = delete;

    // Empty when the copy is held; why not otherwise.
    [[nodiscard]] const QString &failure() const { return m_failure; }
    [[nodiscard]] qint64 processId() const { return m_process.processId(); }
    void end()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    QString m_failure;
};

int run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60'000);
    if (output != nullptr) {
        *output = process.readAllStandardOutput().trimmed();
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Fills a new root file system as the container manager does: mounted, the layer unpacked
// into it within what the file system holds, the layer's root entry applied to its root folder,
// unmounted whatever happens.
QCoro::Task<void> unpackInto(std::shared_ptr<const core::FileDescriptor> image,
                             QString shown,
                             QString layer,
                             LayerUnpacker::Options options,
                             QString mountPoint,
                             core::TrustedFileSystem trusted)
{
    const LoopMount mounts;
    co_await mounts.mount(
        std::move(image), shown, mountPoint, LoopMount::Access::ReadWrite, std::move(trusted));
    std::exception_ptr failure;
    try {
        const core::FolderDescriptor root = core::FolderDescriptor::open(mountPoint);
        LayerUnpacker::boundByFileSystem(root.get(), mountPoint, options);
        const QStringList layers{layer};
        const LayerUnpacker::Result result
            = co_await LayerUnpacker::unpack(layers, mountPoint, std::move(options));
        if (result.rootFolder) {
            LayerUnpacker::applyRootFolder(root.get(), *result.rootFolder, shown);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await mounts.unmount(mountPoint);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Real loop mounts as root. Whatever a test leaves mounted or attached is undone afterwards, on
// every path.
class RootFilesystemRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "loop mounts need root";
        }
    }

    void TearDown() override
    {
        for (qsizetype i = m_mountPoints.size() - 1; i >= 0; --i) {
            const QByteArray path = QFile::encodeName(m_mountPoints[i]);
            while (LoopMount::isMountPoint(m_mountPoints[i])) {
                if (::umount2(path.constData(), MNT_DETACH) != 0) {
                    break;
                }
            }
        }
        for (const QString &image : m_images) {
            for (const QString &device : LoopMount::loopDevicesOf(image)) {
                run(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
            }
        }
    }

    // A new empty folder to mount at, unmounted again after the test.
    QString mountPoint(const QString &name)
    {
        QString path = m_folder.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        m_mountPoints.append(path);
        return path;
    }

    // An image file whose loop devices are detached after the test.
    QString image(const QString &name)
    {
        QString path = m_folder.filePath(name);
        m_images.append(path);
        return path;
    }

    // The file system of the test's folder, where its images lie.
    [[nodiscard]] core::TrustedFileSystem trusted() const
    {
        return core::TrustedFileSystem::ofOwnFolder(m_folder.path());
    }

    QString folder(const QString &name) const
    {
        QString path = m_folder.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }

    // Fills the new file system `imageFile` with `layer` through a mount of its own.
    RootFilesystem::Filling
    unpacking(const QString &imageFile, const QString &layer, const LayerUnpacker::Options &options)
    {
        const QString at = mountPoint(QFileInfo(imageFile).fileName() + QStringLiteral(".unpack"));
        return [imageFile, layer, options, at, trusted = trusted()](
                   std::shared_ptr<const core::FileDescriptor> image) {
            return unpackInto(std::move(image), imageFile, layer, options, at, trusted);
        };
    }

    QString makeRootFilesystem(const QString &name, qint64 size)
    {
        const QString tree = folder(name + QStringLiteral(".tree"));
        QFile file(tree + QStringLiteral("/hello"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("hello");
        file.close();
        QString path = image(name);
        testing::runSync(
            RootFilesystem(std::make_shared<core::CommandRunner>()).make(tree, path, size));
        return path;
    }

    testing::TemporaryFolder m_folder;
    QStringList m_mountPoints;
    QStringList m_images;
};

TEST_F(RootFilesystemRoot, LayersBecomeAMountableRootFilesystemWithOwnersAndLinks)
{
    B::Entry root = B::folder("./", 0755);
    B::Entry shadow = B::file("etc/shadow", "root:*:1::::::\n", 0640);
    shadow.gid = 42;
    B::Entry home = B::folder("home/user", 0700);
    home.uid = 1000;
    home.gid = 1000;
    B::Entry notes = B::file("home/user/notes", "private", 0600);
    notes.uid = 1000;
    notes.gid = 1000;
    notes.mtime = 1'234'567'890;
    B::Entry passwd = B::file("usr/bin/passwd", "#!/bin/sh\n", 04755);
    passwd.attributes = {{"user.origin", "layer"}};
    B::Entry disk = B::node("dev/loop200", AE_IFBLK, makedev(7, 200), 0660);
    disk.gid = 6;
    const QString layer = m_folder.filePath(QStringLiteral("layer.tar.gz"));
    B(B::Compression::Gzip)
        .add(root)
        .add(B::folder("etc"))
        .add(shadow)
        .add(home)
        .add(notes)
        .add(passwd)
        .add(B::hardLink("usr/bin/passwd-again", "usr/bin/passwd"))
        .add(B::symlink("usr/bin/sh", "/bin/busybox"))
        .add(B::node("dev/null", AE_IFCHR, makedev(1, 3), 0666))
        .add(disk)
        .add(B::node("run/fifo", AE_IFIFO, 0, 0600))
        .write(layer);

    // The runtime directory belongs to a user; the image made in it stays root's alone.
    const QString userFolder = folder(QStringLiteral("user"));
    ASSERT_EQ(::chown(QFile::encodeName(userFolder).constData(), 1234, 1235), 0);
    const QString rootfs = image(QStringLiteral("user/rootfs.ext4"));
    testing::runSync(RootFilesystem(std::make_shared<core::CommandRunner>())
                         .make(core::FolderDescriptor::open(userFolder),
                               QStringLiteral("rootfs.ext4"),
                               64 * mebibyte,
                               0,
                               0,
                               unpacking(rootfs, layer, {})));

    const struct stat file = statOf(rootfs);
    EXPECT_EQ(file.st_size, 64 * mebibyte);
    EXPECT_LT(RootFilesystem::allocatedSize(rootfs), 16U * mebibyte);
    EXPECT_EQ(file.st_uid, 0U);
    EXPECT_EQ(file.st_mode & 07777, 0600U);
    EXPECT_EQ(file.st_nlink, 1U);
    EXPECT_EQ(QDir(userFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("rootfs.ext4")});

    const LoopMount mounts;
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    testing::runSync(mounts.mount(rootfs, mounted, LoopMount::Access::ReadWrite, trusted()));
    ASSERT_TRUE(LoopMount::isMountPoint(mounted));
    EXPECT_EQ(LoopMount::loopDevicesOf(rootfs).size(), 1);

    const auto at
        = [&](const char *path) { return mounted + QLatin1Char('/') + QLatin1String(path); };
    const struct stat top = statOf(mounted);
    EXPECT_EQ(top.st_mode & 07777, 0755U);
    EXPECT_EQ(top.st_uid, 0U);
    EXPECT_EQ(statOf(at("etc/shadow")).st_mode & 07777, 0640U);
    EXPECT_EQ(statOf(at("etc/shadow")).st_gid, 42U);
    EXPECT_EQ(statOf(at("home/user")).st_mode & 07777, 0700U);
    EXPECT_EQ(statOf(at("home/user")).st_uid, 1000U);
    const struct stat notesOnDisk = statOf(at("home/user/notes"));
    EXPECT_EQ(contentOf(at("home/user/notes")), QByteArray("private"));
    EXPECT_EQ(notesOnDisk.st_mode & 07777, 0600U);
    EXPECT_EQ(notesOnDisk.st_uid, 1000U);
    EXPECT_EQ(notesOnDisk.st_gid, 1000U);
    EXPECT_EQ(notesOnDisk.st_mtime, 1'234'567'890);
    EXPECT_EQ(statOf(at("usr/bin/passwd")).st_mode & 07777, 04755U);
    EXPECT_EQ(statOf(at("usr/bin/passwd")).st_ino, statOf(at("usr/bin/passwd-again")).st_ino);
    char origin[16] = {};
    EXPECT_EQ(::lgetxattr(QFile::encodeName(at("usr/bin/passwd")).constData(),
                          "user.origin",
                          origin,
                          sizeof(origin)),
              5);
    EXPECT_STREQ(origin, "layer");
    EXPECT_EQ(QFileInfo(at("usr/bin/sh")).symLinkTarget(), QStringLiteral("/bin/busybox"));
    // Device nodes are left out: a container in a user namespace cannot use them.
    EXPECT_FALSE(QFileInfo::exists(at("dev/null")));
    EXPECT_FALSE(QFileInfo::exists(at("dev/loop200")));
    EXPECT_TRUE(S_ISFIFO(statOf(at("run/fifo")).st_mode));

    // One writer per file: a second mount of the same file is refused, even read-only.
    const QString second = mountPoint(QStringLiteral("second"));
    for (const LoopMount::Access access :
         {LoopMount::Access::ReadWrite, LoopMount::Access::ReadOnly}) {
        try {
            testing::runSync(mounts.mount(rootfs, second, access, trusted()));
            ADD_FAILURE() << "the file was mounted twice";
        } catch (const MountError &error) {
            EXPECT_EQ(error.reason(), MountError::Reason::InUse) << error.what();
        }
    }
    EXPECT_FALSE(LoopMount::isMountPoint(second));

    QFile written(at("written-in-container"));
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.write("kept");
    written.close();
    testing::runSync(mounts.unmount(mounted));
    EXPECT_FALSE(LoopMount::isMountPoint(mounted));
    EXPECT_TRUE(LoopMount::loopDevicesOf(rootfs).isEmpty());

    // Released, the file can be cloned; the clone holds what the container wrote.
    const QString clone = image(QStringLiteral("template.ext4"));
    (void)testing::runSync(FileClone::clone(rootfs, clone));
    EXPECT_LE(RootFilesystem::allocatedSize(clone), RootFilesystem::allocatedSize(rootfs));
    testing::runSync(mounts.mount(clone, mounted, LoopMount::Access::ReadOnly, trusted()));
    EXPECT_EQ(contentOf(at("written-in-container")), QByteArray("kept"));
    EXPECT_EQ(contentOf(at("home/user/notes")), QByteArray("private"));
    EXPECT_NE(
        ::open(QFile::encodeName(at("new")).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    // Read-only images (the init file system) may be mounted many times at once.
    testing::runSync(mounts.mount(clone, second, LoopMount::Access::ReadOnly, trusted()));
    EXPECT_EQ(LoopMount::loopDevicesOf(clone).size(), 2);
    testing::runSync(mounts.unmount(second));
    testing::runSync(mounts.unmount(mounted));
    EXPECT_TRUE(LoopMount::loopDevicesOf(clone).isEmpty());
}

// Owners of a container's file system as the host sees them: the container's root is the user,
// its other ids the user's subordinate ranges, ids beyond what a container has its root. Layers
// unpacked for such a container are written so; a file system made before (the container's ids
// as they are) is shifted to the same owners once, set-id bits kept.
TEST_F(RootFilesystemRoot, HoldsTheHostsViewOfTheContainersIdsWhetherWrittenSoOrShiftedLater)
{
    const IdMapping ids{1234, 1235, 100000, 200000};
    B::Entry shadow = B::file("etc/shadow", "root:*:1::::::\n", 0640);
    shadow.gid = 42;
    B::Entry home = B::folder("home/user", 0700);
    home.uid = 1000;
    home.gid = 1000;
    B::Entry foreign = B::file("home/user/foreign", "beyond", 0644);
    foreign.uid = 70000;
    foreign.gid = 70000;
    B::Entry mail = B::file("usr/bin/mail", "#!/bin/sh\n", 02755);
    mail.gid = 8;
    const QString layer = m_folder.filePath(QStringLiteral("owners.tar"));
    B().add(B::folder("./", 0755))
        .add(B::folder("etc"))
        .add(shadow)
        .add(home)
        .add(foreign)
        .add(B::file("usr/bin/passwd", "#!/bin/sh\n", 04755))
        .add(mail)
        .add(B::symlink("usr/bin/sh", "/bin/busybox"))
        .write(layer);

    struct Expected
    {
        const char *path;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const Expected expected[] = {
        {"", 1234, 1235, 0755},
        {"etc/shadow", 1234, 200041, 0640},
        {"home/user", 100999, 200999, 0700},
        {"home/user/foreign", 1234, 1235, 0644},
        {"usr/bin/passwd", 1234, 1235, 04755},
        {"usr/bin/mail", 1234, 200007, 02755},
        {"usr/bin/sh", 1234, 1235, 0777},
    };
    const auto expectOwners = [&expected](const QString &mounted) {
        for (const Expected &entry : expected) {
            SCOPED_TRACE(entry.path);
            const struct stat info = statOf(mounted + u'/' + QLatin1String(entry.path));
            EXPECT_EQ(info.st_uid, entry.uid);
            EXPECT_EQ(info.st_gid, entry.gid);
            EXPECT_EQ(info.st_mode & 07777, entry.mode);
        }
    };

    const LoopMount mounts;
    const RootFilesystem filesystems(std::make_shared<core::CommandRunner>());
    const core::FolderDescriptor images
        = core::FolderDescriptor::open(folder(QStringLiteral("images")));
    const QString shiftedImage = image(QStringLiteral("images/shifted.ext4"));
    const QString olderImage = image(QStringLiteral("images/older.ext4"));

    testing::runSync(filesystems.make(images,
                                      QStringLiteral("shifted.ext4"),
                                      64 * mebibyte,
                                      ids.user,
                                      ids.group,
                                      unpacking(shiftedImage, layer, testing::mappedOwners(ids))));
    const QString shifted = mountPoint(QStringLiteral("shifted-mount"));
    testing::runSync(mounts.mount(
        images.pathOf(u"shifted.ext4"), shifted, LoopMount::Access::ReadWrite, trusted()));
    expectOwners(shifted);
    EXPECT_FALSE(RootFilesystem::shiftOwners(shifted, ids));
    expectOwners(shifted);

    testing::runSync(filesystems.make(images,
                                      QStringLiteral("older.ext4"),
                                      64 * mebibyte,
                                      0,
                                      0,
                                      unpacking(olderImage, layer, {})));
    const QString older = mountPoint(QStringLiteral("older-mount"));
    testing::runSync(
        mounts.mount(images.pathOf(u"older.ext4"), older, LoopMount::Access::ReadWrite, trusted()));
    EXPECT_EQ(statOf(older + QStringLiteral("/home/user")).st_uid, 1000U);
    EXPECT_TRUE(RootFilesystem::shiftOwners(older, ids));
    expectOwners(older);
    EXPECT_FALSE(RootFilesystem::shiftOwners(older, ids));
    expectOwners(older);

    testing::runSync(mounts.unmount(shifted));
    testing::runSync(mounts.unmount(older));
}

// Empty files take a file system's inodes and none of its blocks: a layer of many is stopped by
// the bound, with the error that names the image and the bound, never by a file system out of
// inodes.
TEST_F(RootFilesystemRoot, ManyEmptyFilesStopAtTheBoundNotAtAFullFileSystem)
{
    constexpr qint64 size = 512 * mebibyte;
    B builder(B::Compression::Gzip);
    for (int index = 0; index < 130'000; ++index) {
        builder.add(
            B::file("d" + QByteArray::number(index / 1000) + "/f" + QByteArray::number(index), {}));
    }
    const QString layer = builder.write(m_folder.filePath(QStringLiteral("empty.tar.gz")));
    LayerUnpacker::Options options;
    options.byteLimit = size;
    options.imageName = QStringLiteral("registry.example/empty:1");
    const QString rootfs = image(QStringLiteral("images/empty.ext4"));
    try {
        testing::runSync(RootFilesystem(std::make_shared<core::CommandRunner>())
                             .make(core::FolderDescriptor::open(folder(QStringLiteral("images"))),
                                   QStringLiteral("empty.ext4"),
                                   size,
                                   0,
                                   0,
                                   unpacking(rootfs, layer, options)),
                         std::chrono::minutes(2));
        ADD_FAILURE() << "the layer fit";
    } catch (const LayerError &error) {
        EXPECT_EQ(error.reason(), LayerError::Reason::TooLarge) << error.what();
        EXPECT_TRUE(error.description().contains(
            QStringLiteral("unpacking the image registry.example/empty:1 would")))
            << error.what();
    }
    EXPECT_FALSE(QFileInfo::exists(rootfs));
}

TEST_F(RootFilesystemRoot, AMostlyEmptyFourGibibyteRootFilesystemClonesCheaply)
{
    const QString rootfs = makeRootFilesystem(QStringLiteral("rootfs.ext4"), 4096 * mebibyte);
    const LoopMount mounts;
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    testing::runSync(mounts.mount(rootfs, mounted, LoopMount::Access::ReadWrite, trusted()));
    QFile data(mounted + QStringLiteral("/data"));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(QByteArray(8 * mebibyte, 'd'));
    data.close();
    testing::runSync(mounts.unmount(mounted));

    const QString clone = image(QStringLiteral("template.ext4"));
    (void)testing::runSync(FileClone::clone(rootfs, clone));
    EXPECT_EQ(QFileInfo(clone).size(), 4096 * mebibyte);
    EXPECT_LE(RootFilesystem::allocatedSize(clone), RootFilesystem::allocatedSize(rootfs));
    EXPECT_LT(RootFilesystem::allocatedSize(clone), 256U * mebibyte);
    testing::runSync(mounts.mount(clone, mounted, LoopMount::Access::ReadOnly, trusted()));
    EXPECT_EQ(contentOf(mounted + QStringLiteral("/data")), QByteArray(8 * mebibyte, 'd'));
    testing::runSync(mounts.unmount(mounted));
}

TEST_F(RootFilesystemRoot, ClonesCopyOnWriteWhereTheFileSystemCan)
{
    if (!contentOf(QStringLiteral("/proc/filesystems")).contains("\txfs\n")) {
        GTEST_SKIP() << "this kernel cannot mount XFS";
    }
    const QString volume = image(QStringLiteral("xfs.img"));
    QFile file(volume);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(320 * mebibyte));
    file.close();
    ASSERT_EQ(
        run(QStringLiteral("mkfs.xfs"),
            {QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("reflink=1"), volume}),
        0);
    const QString mounted = mountPoint(QStringLiteral("xfs"));
    ASSERT_EQ(run(QStringLiteral("mount"),
                  {QStringLiteral("-o"), QStringLiteral("loop"), volume, mounted}),
              0);

    const QString source = mounted + QStringLiteral("/rootfs.ext4");
    QFile data(source);
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    for (int i = 0; i < 64; ++i) {
        data.write(QByteArray(mebibyte, static_cast<char>('a' + i % 26)));
    }
    data.close();
    ::sync();
    struct statvfs before
    {};
    ASSERT_EQ(::statvfs(QFile::encodeName(mounted).constData(), &before), 0);

    const QString copy = mounted + QStringLiteral("/template.ext4");
    EXPECT_EQ(FileClone::cloneBlocking(source, copy), CloneMethod::Reflink);
    ::sync();
    struct statvfs after
    {};
    ASSERT_EQ(::statvfs(QFile::encodeName(mounted).constData(), &after), 0);
    EXPECT_EQ(contentOf(copy), contentOf(source));
    // The clone shares the source's blocks: the volume lost far less than the 64 MiB copied.
    EXPECT_LT((before.f_bfree - after.f_bfree) * before.f_frsize, static_cast<quint64>(mebibyte));
}

// On a file system the user made (a stick, or an image of theirs that udisks attached and
// mounted nosuid,nodev) every owner is the user's word: root's image there is never mounted, and
// the refusal names both file systems. The same image on the trusted one is.
TEST_F(RootFilesystemRoot, AnImageOnAFileSystemOtherThanTheTrustedOneIsNotMounted)
{
    const testing::AttachedFileSystem attached(m_folder.filePath(QStringLiteral("stick.img")),
                                               folder(QStringLiteral("stick")),
                                               64 * mebibyte);
    ASSERT_TRUE(attached.failure().isEmpty()) << attached.failure().toStdString();
    const QString &stick = attached.mountPoint();
    ASSERT_EQ(::chown(QFile::encodeName(stick).constData(), 1234, 1234), 0);
    const QString onStick = makeRootFilesystem(QStringLiteral("stick/rootfs.ext4"), 32 * mebibyte);
    const struct stat file = statOf(onStick);
    ASSERT_EQ(file.st_uid, 0U);
    ASSERT_EQ(file.st_mode & 07777, 0600U);

    const LoopMount mounts;
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    try {
        testing::runSync(mounts.mount(onStick, mounted, LoopMount::Access::ReadWrite, trusted()));
        ADD_FAILURE() << "the image on the stick was mounted";
    } catch (const MountError &error) {
        EXPECT_EQ(error.reason(), MountError::Reason::NotOwnImage) << error.what();
        const QString trustedRoot = QStorageInfo(m_folder.path()).rootPath();
        for (const QString &named : {QStringLiteral("on the file system at %1 (ext4 from %2)")
                                         .arg(stick, attached.device()),
                                     QStringLiteral("not on the one at %1 (").arg(trustedRoot),
                                     QStringLiteral("that holds %1,").arg(m_folder.path())}) {
            EXPECT_TRUE(error.description().contains(named))
                << error.what() << "\nlacks: " << named.toStdString();
        }
    }
    EXPECT_FALSE(LoopMount::isMountPoint(mounted));
    EXPECT_TRUE(LoopMount::loopDevicesOf(onStick).isEmpty());

    const QString onTrusted = image(QStringLiteral("rootfs.ext4"));
    ASSERT_TRUE(QFile::copy(onStick, onTrusted));
    testing::runSync(mounts.mount(onTrusted, mounted, LoopMount::Access::ReadWrite, trusted()));
    EXPECT_TRUE(QFileInfo::exists(mounted + QStringLiteral("/hello")));
    testing::runSync(mounts.unmount(mounted));
}

TEST_F(RootFilesystemRoot, MountFailuresAreClearAndLeaveNoLoopDevice)
{
    const LoopMount mounts;
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    const QString zeros = image(QStringLiteral("zeros.ext4"));
    QFile file(zeros);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(16 * mebibyte));
    file.close();
    ASSERT_TRUE(QFile::setPermissions(zeros, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString rootfs = makeRootFilesystem(QStringLiteral("rootfs.ext4"), 32 * mebibyte);

    const auto expectFailure = [&](const QString &imageFile,
                                   const QString &at,
                                   MountError::Reason reason,
                                   const QString &text) {
        try {
            testing::runSync(mounts.mount(imageFile, at, LoopMount::Access::ReadWrite, trusted()));
            ADD_FAILURE() << imageFile.toStdString() << " was mounted";
        } catch (const MountError &error) {
            EXPECT_EQ(error.reason(), reason) << error.what();
            EXPECT_TRUE(error.description().contains(text)) << error.what();
        }
        // A device let go at its last close, which another program that looked at it may make.
        EXPECT_TRUE(
            testing::pollUntil([&] { return LoopMount::loopDevicesOf(imageFile).isEmpty(); }));
    };
    expectFailure(zeros,
                  mounted,
                  MountError::Reason::MountFailed,
                  QStringLiteral("does not hold a valid ext4 file system"));
    expectFailure(m_folder.filePath(QStringLiteral("missing.ext4")),
                  mounted,
                  MountError::Reason::NotAFile,
                  QStringLiteral("No such file or directory"));
    expectFailure(rootfs,
                  m_folder.filePath(QStringLiteral("no-such-folder")),
                  MountError::Reason::NotAFolder,
                  QStringLiteral("is not a folder"));
    // Only an image of root's own, as the service makes them, reaches the kernel: one that
    // root left readable by others (from a command run with sudo, say) was not made to be.
    struct Stranger
    {
        const char *name;
        std::function<void(const QByteArray &)> change;
        const char *text;
    };
    const std::vector<Stranger> strangers{
        {"users.ext4",
         [](const QByteArray &path) { ASSERT_EQ(::chown(path.constData(), 1234, 1234), 0); },
         "belongs to user 1234"},
        {"shared.ext4",
         [](const QByteArray &path) { ASSERT_EQ(::chmod(path.constData(), 0620), 0); },
         "has the mode 0620, not 0600"},
        {"readable.ext4",
         [](const QByteArray &path) { ASSERT_EQ(::chmod(path.constData(), 0644), 0); },
         "has the mode 0644, not 0600"},
        {"linked.ext4",
         [](const QByteArray &path) {
             ASSERT_EQ(::link(path.constData(), (path + ".link").constData()), 0);
         },
         "has 2 names"},
    };
    for (const Stranger &stranger : strangers) {
        const QString strange
            = makeRootFilesystem(QString::fromLatin1(stranger.name), 32 * mebibyte);
        stranger.change(QFile::encodeName(strange));
        expectFailure(
            strange, mounted, MountError::Reason::NotOwnImage, QString::fromLatin1(stranger.text));
    }
    // Owner, mode and names mean nothing on a file system that is not one of the local ones
    // (on FUSE whoever serves it claims them): ramfs, not on that list, stands in for one.
    const QString foreign = m_folder.filePath(QStringLiteral("foreign"));
    ASSERT_TRUE(QDir().mkpath(foreign));
    ASSERT_EQ(::mount("ramfs", QFile::encodeName(foreign).constData(), "ramfs", 0, "mode=0700"), 0);
    const auto unmountForeign
        = qScopeGuard([&] { ::umount2(QFile::encodeName(foreign).constData(), MNT_DETACH); });
    const QString claimed = foreign + QStringLiteral("/claimed.ext4");
    ASSERT_TRUE(QFile::copy(rootfs, claimed));
    ASSERT_EQ(::chmod(QFile::encodeName(claimed).constData(), 0600), 0);
    EXPECT_FALSE(core::FolderDescriptor::open(foreign).isOwnImage(u"claimed.ext4"));
    expectFailure(claimed,
                  mounted,
                  MountError::Reason::NotOwnImage,
                  QStringLiteral("whose owners and modes whoever serves it can claim"));
    EXPECT_FALSE(LoopMount::isMountPoint(mounted));

    testing::runSync(mounts.mount(rootfs, mounted, LoopMount::Access::ReadWrite, trusted()));
    const QString other = makeRootFilesystem(QStringLiteral("other.ext4"), 32 * mebibyte);
    expectFailure(other,
                  mounted,
                  MountError::Reason::AlreadyMounted,
                  QStringLiteral("something is mounted there already"));
    testing::runSync(mounts.unmount(mounted));
    try {
        testing::runSync(mounts.unmount(mounted));
        ADD_FAILURE() << "unmounted twice";
    } catch (const MountError &error) {
        EXPECT_EQ(error.reason(), MountError::Reason::NotMounted);
        EXPECT_EQ(error.description(), QStringLiteral("Nothing is mounted at %1.").arg(mounted));
    }
}

TEST_F(RootFilesystemRoot, UnmountReleasesALoopDeviceAttachedWithoutAutoclear)
{
    const QString rootfs = makeRootFilesystem(QStringLiteral("rootfs.ext4"), 32 * mebibyte);
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    QByteArray device;
    ASSERT_EQ(run(QStringLiteral("losetup"),
                  {QStringLiteral("-f"), QStringLiteral("--show"), rootfs},
                  &device),
              0);
    ASSERT_EQ(run(QStringLiteral("mount"), {QString::fromLatin1(device), mounted}), 0);
    testing::runSync(LoopMount().unmount(mounted));
    EXPECT_TRUE(LoopMount::loopDevicesOf(rootfs).isEmpty());
}

TEST_F(RootFilesystemRoot, UnmountReportsALoopDeviceThatStaysInUse)
{
    const QString rootfs = makeRootFilesystem(QStringLiteral("rootfs.ext4"), 32 * mebibyte);
    const LoopMount mounts(std::chrono::milliseconds(5), std::chrono::milliseconds(50));
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    const QString bound = mountPoint(QStringLiteral("bound"));
    testing::runSync(mounts.mount(rootfs, mounted, LoopMount::Access::ReadWrite, trusted()));
    // A second mount of the same file system keeps the device busy.
    ASSERT_EQ(::mount(QFile::encodeName(mounted).constData(),
                      QFile::encodeName(bound).constData(),
                      nullptr,
                      MS_BIND,
                      nullptr),
              0);
    try {
        testing::runSync(mounts.unmount(mounted));
        ADD_FAILURE() << "the loop device was reported released";
    } catch (const MountError &error) {
        EXPECT_EQ(error.reason(), MountError::Reason::StillAttached) << error.what();
        EXPECT_EQ(error.imageFile(), QFileInfo(rootfs).canonicalFilePath());
        // The message says where the file system is still mounted.
        EXPECT_TRUE(error.description().contains(QStringLiteral("still mounted at ")
                                                 + QFileInfo(bound).canonicalFilePath()))
            << error.what();
    }
    EXPECT_FALSE(LoopMount::isMountPoint(mounted));
    // The kernel releases the device asynchronously; give the last unmount a patient limit.
    const LoopMount patient(std::chrono::milliseconds(5), testing::generousDeadline);
    testing::runSync(patient.unmount(bound));
    EXPECT_TRUE(LoopMount::loopDevicesOf(rootfs).isEmpty());
}

// A process that copied this mount namespace while the image was mounted keeps the loop device
// attached after the unmount here: the error names the process, so that whoever reads it knows
// what to end.
TEST_F(RootFilesystemRoot, UnmountNamesAProcessWhoseMountNamespaceStillHoldsTheImage)
{
    const QString rootfs = makeRootFilesystem(QStringLiteral("rootfs.ext4"), 32 * mebibyte);
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    const LoopMount mounts(std::chrono::milliseconds(5), std::chrono::milliseconds(50));
    testing::runSync(mounts.mount(rootfs, mounted, LoopMount::Access::ReadWrite, trusted()));

    NamespaceCopy holder;
    ASSERT_TRUE(holder.failure().isEmpty()) << holder.failure().toStdString();

    try {
        testing::runSync(mounts.unmount(mounted));
        ADD_FAILURE() << "the loop device was reported released";
    } catch (const MountError &error) {
        EXPECT_EQ(error.reason(), MountError::Reason::StillAttached) << error.what();
        EXPECT_TRUE(error.description().contains(
            QStringLiteral("still mounted in the mount namespace of process %1 (sleep)")
                .arg(holder.processId())))
            << error.what();
    }
    EXPECT_FALSE(LoopMount::isMountPoint(mounted));
    // The copy goes with the process, and the device with it, in the kernel's time: a reader of
    // the process's mount table (another program's search for mounts) keeps the copy a while.
    holder.end();
    EXPECT_TRUE(testing::pollUntil([&] { return LoopMount::loopDevicesOf(rootfs).isEmpty(); }));
}

// Each namespace's mount table costs a read: past a budget, the search only counts what it left.
TEST_F(RootFilesystemRoot, TheSearchForMountsOfADeviceReadsABoundedAmount)
{
    const QString rootfs = makeRootFilesystem(QStringLiteral("rootfs.ext4"), 32 * mebibyte);
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    const LoopMount mounts;
    testing::runSync(mounts.mount(rootfs, mounted, LoopMount::Access::ReadWrite, trusted()));
    NamespaceCopy holder;
    ASSERT_TRUE(holder.failure().isEmpty()) << holder.failure().toStdString();
    const struct stat device = statOf(mounted);
    const QByteArray numbers = QByteArray::number(::major(device.st_dev)) + ':'
                               + QByteArray::number(::minor(device.st_dev));
    // Named by its command, which is the shell's until it has started sleeping.
    const auto namesHolder = [&](const QStringList &places) {
        return !places
                    .filter(QStringLiteral("in the mount namespace of process %1 (")
                                .arg(holder.processId()))
                    .isEmpty();
    };

    const QStringList read = LoopMount::mountsHolding(numbers);
    EXPECT_TRUE(namesHolder(read)) << read.join(u'|').toStdString();
    const QStringList unread = LoopMount::mountsHolding(numbers, 0);
    EXPECT_TRUE(
        unread.contains(QStringLiteral("at %1").arg(QFileInfo(mounted).canonicalFilePath())))
        << unread.join(u'|').toStdString();
    EXPECT_FALSE(namesHolder(unread));
    EXPECT_TRUE(unread.last().endsWith(QStringLiteral("mount namespaces that were not looked at")))
        << unread.join(u'|').toStdString();

    holder.end();
    testing::runSync(mounts.unmount(mounted));
}

// A mount namespace copied from the host's while a test's image is mounted, as a browser's
// sandbox, another test or a tool on the machine makes one, holds nothing of the test's: the test
// program mounts in a namespace of its own, so the unmount lets go of the loop device.
TEST_F(RootFilesystemRoot, AMountNamespaceCopiedFromTheHostMeanwhileHoldsNoMountOfTheTest)
{
    const QString rootfs = makeRootFilesystem(QStringLiteral("rootfs.ext4"), 32 * mebibyte);
    const QString mounted = mountPoint(QStringLiteral("mnt"));
    const LoopMount mounts;
    testing::runSync(mounts.mount(rootfs, mounted, LoopMount::Access::ReadWrite, trusted()));

    // The test program's parent (ctest, a shell) stands in the host's mount namespace.
    NamespaceCopy holder({QStringLiteral("nsenter"),
                          QStringLiteral("--mount=/proc/%1/ns/mnt").arg(::getppid()),
                          QStringLiteral("--")});
    ASSERT_TRUE(holder.failure().isEmpty()) << holder.failure().toStdString();

    testing::runSync(mounts.unmount(mounted));
    EXPECT_FALSE(LoopMount::isMountPoint(mounted));
    EXPECT_TRUE(LoopMount::loopDevicesOf(rootfs).isEmpty());
}

// What an earlier service process left in the host's mount namespace, as the service finds it
// before it enters a namespace of its own.
struct EarlierMountCase
{
    std::string name;
    bool usersImage; // the image belongs to the user, as earlier versions left it; else root's own
    bool mounted;    // mounted in the state folder; else only attached to a loop device
    bool busy;       // a file of the mount stays open meanwhile
    // What the report says of it ("%1" the mount point, "%2" the image); empty: nothing.
    QString reported;
    bool attachedAfter; // whether the image is still attached right after
};

void PrintTo(const EarlierMountCase &value, std::ostream *out)
{
    *out << value.name;
}

class EarlierMounts
    : public RootFilesystemRoot
    , public ::testing::WithParamInterface<EarlierMountCase>
{};

TEST_P(EarlierMounts, AreUndoneAndTheUsersImagesLetGo)
{
    const EarlierMountCase &c = GetParam();
    constexpr uid_t user = 4242;
    const QString runtime = folder(QStringLiteral("runtime"));
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), user, user), 0);
    const QString rootfs = makeRootFilesystem(QStringLiteral("runtime/rootfs.ext4"), 32 * mebibyte);
    if (c.usersImage) {
        ASSERT_EQ(::chown(QFile::encodeName(rootfs).constData(), user, user), 0);
    }
    const QString state = m_folder.filePath(QStringLiteral("state"));
    const QString mounted = mountPoint(QStringLiteral("state/rootfs/earlier"));
    if (c.mounted) {
        // As earlier versions mounted: through a loop device that lets go with the mount.
        ASSERT_EQ(run(QStringLiteral("mount"),
                      {QStringLiteral("-o"), QStringLiteral("loop,nodev"), rootfs, mounted}),
                  0);
    } else {
        ASSERT_EQ(run(QStringLiteral("losetup"), {QStringLiteral("-f"), rootfs}), 0);
    }
    QFile held(mounted + QStringLiteral("/hello"));
    if (c.busy) {
        ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    }

    const QStringList report = ContainerHost::clearEarlierMounts(state, runtime, user);

    const QString image = QFileInfo(rootfs).canonicalFilePath();
    if (c.reported.isEmpty()) {
        EXPECT_EQ(report, QStringList()) << report.join(u'\n').toStdString();
    } else {
        QString expected = c.reported;
        expected.replace(QStringLiteral("%1"), mounted).replace(QStringLiteral("%2"), image);
        EXPECT_TRUE(report.join(u'\n').contains(expected)) << report.join(u'\n').toStdString();
    }
    EXPECT_FALSE(LoopMount::isMountPoint(mounted));
    if (c.attachedAfter) {
        EXPECT_FALSE(LoopMount::loopDevicesOf(rootfs).isEmpty());
    } else {
        EXPECT_TRUE(testing::pollUntil([&] { return LoopMount::loopDevicesOf(rootfs).isEmpty(); }));
    }
    // What still used the image lets go of it, and so does its device.
    held.close();
    if (c.usersImage) {
        EXPECT_TRUE(testing::pollUntil([&] { return LoopMount::loopDevicesOf(rootfs).isEmpty(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    EarlierMounts,
    ::testing::Values(
        EarlierMountCase{"AnIdleMount",
                         true,
                         true,
                         false,
                         QStringLiteral("Unmounted %1, which an earlier service process left "
                                        "mounted."),
                         false},
        EarlierMountCase{"ABusyMountIsDetachedLazily",
                         true,
                         true,
                         true,
                         QStringLiteral("Detached %1, which an earlier service process left "
                                        "mounted: it is in use"),
                         true},
        EarlierMountCase{"AnImageAttachedWithoutAMount",
                         true,
                         false,
                         false,
                         QStringLiteral("let go of %2, which an earlier version attached."),
                         false},
        EarlierMountCase{"RootsOwnImageStaysAttached", false, false, false, {}, true}),
    testing::CaseName());

} // namespace
} // namespace tavolen::containers
