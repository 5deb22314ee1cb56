#include "containers/LayerUnpacker.h"

#include "LayerBuilder.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"
#include "support/TestUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <linux/capability.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tavolen::containers {
namespace {

using B = testing::LayerBuilder;

// What a user reached of what root made, as bits of the intruder's exit status.
enum Reached : int {
    Entered = 1,      // opened the target folder
    Linked = 2,       // hard-linked a file root made into a folder of its own
    Renamed = 4,      // renamed a folder root made (and put a link to the canary in its place)
    OpenedDevice = 8, // opened a device node root made
};

// A process of another user that tries to reach into the target, over and over until told to
// stop (or once); its exit status says what it reached. Only system calls run in it.
class Intruder
{
public:
    struct Paths
    {
        QByteArray target;
        QByteArray rootFile;   // a file the layer makes, below the target
        QByteArray rootFolder; // a folder the layer makes, below the target
        QByteArray device;     // a device node the layer names, below the target
        QByteArray stolen;     // where the user would put a hard link
        QByteArray moved;      // where the user would move the folder
        QByteArray canary;     // what the link put in the folder's place would lead to
    };

    Intruder(uid_t user, const Paths &paths, bool once)
        : m_paths(paths)
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        m_process = ::fork();
        if (m_process == 0) {
            ::close(ends[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
                ::_exit(100);
            }
            ::_exit(tryAll(ends[0], once));
        }
        ::close(ends[0]);
        m_stop = ends[1];
    }

    // Stops the process and returns what it reached.
    int finish()
    {
        ::close(m_stop);
        int status = 0;
        EXPECT_EQ(::waitpid(m_process, &status, 0), m_process);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status);
    }

    Intruder(const Intruder &) = delete;
    Intruder &operator=(const Intruder &) = delete;

private:
    int tryAll(int stop, bool once) const
    {
        int reached = 0;
        for (;;) {
            const int folder = ::open(m_paths.target.constData(), O_RDONLY | O_DIRECTORY);
            if (folder >= 0) {
                reached |= Entered;
                ::close(folder);
            }
            if (::link(m_paths.rootFile.constData(), m_paths.stolen.constData()) == 0) {
                reached |= Linked;
            }
            if (::rename(m_paths.rootFolder.constData(), m_paths.moved.constData()) == 0) {
                reached |= Renamed;
                ::symlink(m_paths.canary.constData(), m_paths.rootFolder.constData());
            }
            const int device = ::open(m_paths.device.constData(), O_RDONLY | O_NONBLOCK);
            if (device >= 0) {
                reached |= OpenedDevice;
                ::close(device);
            }
            pollfd told{stop, POLLIN, 0};
            if (once || ::poll(&told, 1, 0) != 0) {
                return reached;
            }
        }
    }

    Paths m_paths;
    pid_t m_process = -1;
    int m_stop = -1;
};

// A "security.capability" value: the revision and flags, then permitted and inheritable sets
// (and in revision 3 the root's user id), in little-endian words.
QByteArray capability(std::initializer_list<quint32> words)
{
    QByteArray value;
    for (const quint32 word : words) {
        for (int index = 0; index < 4; ++index) {
            value.append(static_cast<char>((word >> (8 * index)) & 0xff));
        }
    }
    return value;
}

constexpr quint32 revision1 = 0x01000000;
constexpr quint32 revision2 = 0x02000000;
constexpr quint32 revision3 = 0x03000000;
constexpr quint32 effective = 1;
constexpr quint32 netRaw = quint32{1} << CAP_NET_RAW;
constexpr quint32 dacReadSearch = quint32{1} << CAP_DAC_READ_SEARCH;

// The value of a file's "security.capability" as this process reads it; empty when it has none.
QByteArray capabilityOf(const QString &path)
{
    QByteArray stored(64, '\0');
    const ssize_t size = ::lgetxattr(QFile::encodeName(path).constData(),
                                     "security.capability",
                                     stored.data(),
                                     static_cast<size_t>(stored.size()));
    return stored.left(size < 0 ? 0 : size);
}

// A layer's root entry, and what the layer made below it.
struct RootEntryCase
{
    const char *name;
    std::optional<B::Entry> root;
};

B::Entry rootEntry(mode_t mode, la_int64_t uid)
{
    B::Entry entry = B::folder("./", mode);
    entry.uid = uid;
    entry.gid = uid;
    entry.mtime = 0;
    return entry;
}

class LayerUnpackerRoot : public ::testing::TestWithParam<RootEntryCase>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a second user needs root";
        }
        m_user.emplace(300000 + static_cast<uid_t>(::getpid()) % 100000);
    }

    std::optional<testing::TestUser> m_user;
    testing::TemporaryFolder m_folder;
};

// The target lies in a folder of the user's, the worst place for it: whatever the layer says of
// its root, the user can neither enter the target while the layer is written nor afterwards, nor
// hold a link to what root made there, nor make root change anything beside it.
TEST_P(LayerUnpackerRoot, NothingRootMakesIsInTheUsersReach)
{
    const uid_t user = m_user->id();
    ASSERT_EQ(::chmod(QFile::encodeName(m_folder.path()).constData(), 0755), 0);
    const QString own = m_folder.filePath(QStringLiteral("user"));
    ASSERT_TRUE(QDir().mkpath(own));
    ASSERT_EQ(::chown(QFile::encodeName(own).constData(), user, user), 0);
    const QString target = own + QStringLiteral("/staging");
    const QString canary = own + QStringLiteral("/canary");
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(QDir().mkpath(canary + QStringLiteral("/d")));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0700), 0);
    struct stat canaryBefore
    {};
    ASSERT_EQ(::lstat(QFile::encodeName(canary + QStringLiteral("/d")).constData(), &canaryBefore),
              0);

    B builder(B::Compression::Gzip);
    if (GetParam().root) {
        builder.add(*GetParam().root);
    }
    B::Entry etc = B::folder("etc/", 0755);
    B::Entry shared = B::folder("etc/d/", 0777);
    shared.mtime = 0;
    builder.add(etc).add(shared);
    B::Entry tool = B::file("bin/tool", "#!/bin/sh\n", 0755);
    tool.attributes
        = {{"security.capability", capability({revision2 | effective, netRaw, 0, 0, 0})}};
    builder.add(tool).add(B::node("dev/sda", AE_IFBLK, makedev(8, 0), 0660));
    for (int index = 0; index < 3000; ++index) {
        builder.add(B::file("etc/f" + QByteArray::number(index), QByteArray(100, 'x')));
    }
    const QString layer = builder.write(m_folder.filePath(QStringLiteral("layer.tar.gz")));

    const IdMapping ids{user, user, 400000, 400000};
    const Intruder::Paths paths{
        QFile::encodeName(target),
        QFile::encodeName(target + QStringLiteral("/bin/tool")),
        QFile::encodeName(target + QStringLiteral("/etc")),
        QFile::encodeName(target + QStringLiteral("/dev/sda")),
        QFile::encodeName(own + QStringLiteral("/stolen")),
        QFile::encodeName(own + QStringLiteral("/moved")),
        QFile::encodeName(canary),
    };
    Intruder during(user, paths, false);
    LayerUnpacker::Result result;
    try {
        result
            = testing::runSync(LayerUnpacker::unpack({layer}, target, testing::mappedOwners(ids)));
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(during.finish(), 0);
    Intruder after(user, paths, true);
    EXPECT_EQ(after.finish(), 0);

    struct stat folder
    {};
    ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 0U);
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    EXPECT_EQ(QDir(own).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              (QStringList{QStringLiteral("canary"), QStringLiteral("staging")}));
    struct stat canaryAfter
    {};
    ASSERT_EQ(::lstat(QFile::encodeName(canary + QStringLiteral("/d")).constData(), &canaryAfter),
              0);
    EXPECT_EQ(canaryAfter.st_mode, canaryBefore.st_mode);
    EXPECT_EQ(canaryAfter.st_mtim.tv_sec, canaryBefore.st_mtim.tv_sec);
    EXPECT_EQ(canaryAfter.st_mtim.tv_nsec, canaryBefore.st_mtim.tv_nsec);

    // Inside, the layer is as it says, with the owners the host sees; the device is left out.
    struct stat shared0
    {};
    ASSERT_EQ(::lstat(QFile::encodeName(target + QStringLiteral("/etc/d")).constData(), &shared0),
              0);
    EXPECT_EQ(shared0.st_mode & 07777, 0777U);
    EXPECT_EQ(shared0.st_mtime, 0);
    EXPECT_EQ(shared0.st_uid, user);
    // The file capability belongs to the container's root.
    EXPECT_EQ(capabilityOf(target + QStringLiteral("/bin/tool")),
              capability({revision3 | effective, netRaw, 0, 0, 0, user}));
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/dev/sda")));
    EXPECT_EQ(result.skippedDeviceCount, 1U);
    if (GetParam().root) {
        ASSERT_TRUE(result.rootFolder.has_value());
        EXPECT_EQ(result.rootFolder->user,
                  ids.hostUserId(static_cast<quint32>(GetParam().root->uid)));
        EXPECT_EQ(result.rootFolder->mode, GetParam().root->permissions);
    } else {
        EXPECT_FALSE(result.rootFolder.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Containers,
    LayerUnpackerRoot,
    ::testing::Values(RootEntryCase{"RootEntryOfTheContainersRoot", rootEntry(0755, 0)},
                      RootEntryCase{"WorldWritableRootEntry", rootEntry(0777, 0)},
                      RootEntryCase{"RootEntryOfAnotherContainerUser", rootEntry(0750, 1000)},
                      RootEntryCase{"NoRootEntry", std::nullopt}),
    testing::CaseName());

// Runs `program` with `argument` as `user` (and the user's group alone); its exit status.
int runAs(uid_t user, const QString &program, const QString &argument)
{
    const QByteArray file = QFile::encodeName(program);
    const QByteArray given = QFile::encodeName(argument);
    const pid_t child = ::fork();
    if (child == 0) {
        const int nothing = ::open("/dev/null", O_WRONLY);
        if (nothing < 0 || ::dup2(nothing, STDOUT_FILENO) < 0 || ::dup2(nothing, STDERR_FILENO) < 0
            || ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
            ::_exit(126);
        }
        ::execl(file.constData(), file.constData(), given.constData(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LayerCapabilityRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a second user needs root";
        }
        m_user.emplace(300000 + static_cast<uid_t>(::getpid()) % 100000);
        ASSERT_EQ(::chmod(QFile::encodeName(m_folder.path()).constData(), 0755), 0);
    }

    std::optional<testing::TestUser> m_user;
    testing::TemporaryFolder m_folder;
};

// An image ships a copy of cat that may read any file. Unpacked for a container whose root is
// the user, it reads any file only within the container's user namespace: run by that user from
// the host, it cannot read a file only root may read.
TEST_F(LayerCapabilityRoot, GrantsNothingOnTheHost)
{
    const uid_t user = m_user->id();
    QFile cat(QStringLiteral("/bin/cat"));
    ASSERT_TRUE(cat.open(QIODevice::ReadOnly));
    const QByteArray program = cat.readAll();
    const QByteArray readAnything = capability({revision2 | effective, dacReadSearch, 0, 0, 0});
    B::Entry reader = B::file("bin/reader", program, 0755);
    reader.attributes = {{"security.capability", readAnything}};
    const QString layer = B().add(reader).write(m_folder.filePath(QStringLiteral("layer.tar")));
    const QString secret = m_folder.write(QStringLiteral("secret"), "root's alone");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);

    // The host's own form works here: a copy given it by root reads the file.
    const QString control = m_folder.write(QStringLiteral("control"), program);
    ASSERT_EQ(::chmod(QFile::encodeName(control).constData(), 0755), 0);
    ASSERT_EQ(::setxattr(QFile::encodeName(control).constData(),
                         "security.capability",
                         readAnything.constData(),
                         static_cast<size_t>(readAnything.size()),
                         0),
              0);
    if (runAs(user, control, secret) != 0) {
        GTEST_SKIP() << "file capabilities are not honoured in " << m_folder.path().toStdString();
    }

    const QString target = m_folder.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    const IdMapping ids{user, user, 400000, 400000};
    testing::runSync(LayerUnpacker::unpack({layer}, target, testing::mappedOwners(ids)));
    const QString copy = target + QStringLiteral("/bin/reader");
    EXPECT_EQ(capabilityOf(copy),
              capability({revision3 | effective, dacReadSearch, 0, 0, 0, user}));
    EXPECT_NE(runAs(user, copy, secret), 0);
}

// A layer's file capability, and what is written of it for a container whose root the host
// sees as `root`.
struct CapabilityCase
{
    const char *name;
    QByteArray value;
    QByteArray written; // empty: left out
};

constexpr quint32 containerRoot = 412345;

class FileCapability : public ::testing::TestWithParam<CapabilityCase>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "file capabilities are root's to set";
        }
    }

    testing::TemporaryFolder m_folder;
};

TEST_P(FileCapability, IsWrittenForTheContainersRootOrLeftOut)
{
    B::Entry tool = B::file("tool", "#!/bin/sh\n", 0755);
    tool.attributes = {{"security.capability", GetParam().value}};
    const QString layer = B().add(tool).write(m_folder.filePath(QStringLiteral("layer.tar")));
    const QString target = m_folder.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    const IdMapping ids{containerRoot, containerRoot, 500000, 500000};
    const LayerUnpacker::Result result
        = testing::runSync(LayerUnpacker::unpack({layer}, target, testing::mappedOwners(ids)));
    EXPECT_EQ(capabilityOf(target + QStringLiteral("/tool")), GetParam().written);
    EXPECT_EQ(result.skippedAttributeCount, GetParam().written.isEmpty() ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Containers,
    FileCapability,
    ::testing::Values(
        CapabilityCase{
            "Revision1",
            capability({revision1 | effective, dacReadSearch, netRaw}),
            capability({revision3 | effective, dacReadSearch, netRaw, 0, 0, containerRoot})},
        CapabilityCase{"Revision2",
                       capability({revision2 | effective, netRaw, 0, 1, 2}),
                       capability({revision3 | effective, netRaw, 0, 1, 2, containerRoot})},
        CapabilityCase{"Revision2NotEffective",
                       capability({revision2, netRaw, netRaw, 0, 0}),
                       capability({revision3, netRaw, netRaw, 0, 0, containerRoot})},
        CapabilityCase{"Revision3OfTheContainersRoot",
                       capability({revision3 | effective, netRaw, 0, 0, 0, 0}),
                       capability({revision3 | effective, netRaw, 0, 0, 0, containerRoot})},
        CapabilityCase{"Revision3OfAnotherUser",
                       capability({revision3 | effective, netRaw, 0, 0, 0, 1000}),
                       {}},
        CapabilityCase{"Revision2CutShort", capability({revision2 | effective, netRaw, 0, 0}), {}},
        CapabilityCase{
            "Revision3TooLong", capability({revision3 | effective, netRaw, 0, 0, 0, 0, 0}), {}},
        CapabilityCase{"UnknownRevision", capability({0x04000000, netRaw, 0, 0, 0}), {}},
        CapabilityCase{"UnknownFlags", capability({revision2 | 2, netRaw, 0, 0, 0}), {}},
        CapabilityCase{"Empty", {}, {}}),
    testing::CaseName());

} // namespace
} // namespace tavolen::containers
