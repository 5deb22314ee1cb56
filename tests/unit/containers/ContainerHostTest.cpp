#include "containers/ContainerHost.h"

#include "containers/ContainerError.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

// The mounts of a host where an earlier service process for user 1000 left its mounts, with
// others around them, as /proc/self/mountinfo lists them.
constexpr const char *hostMounts
    = "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "25 22 0:23 / /run rw,nosuid,nodev shared:5 - tmpfs tmpfs rw\n"
      "80 25 7:1 / /run/tavolen/1000/init ro,nosuid,nodev shared:40 - ext4 /dev/loop1 ro\n"
      "81 25 7:2 / /run/tavolen/1000/rootfs/db rw,nodev shared:41 - ext4 /dev/loop2 rw\n"
      "82 81 0:60 / /run/tavolen/1000/rootfs/db/proc rw shared:42 - proc proc rw\n"
      "83 25 259:2 /home/u/shop /run/tavolen/1000/shared/web/0 rw shared:1 - ext4 /dev/nvme0n1p2 "
      "rw\n"
      "84 25 7:3 / /run/tavolen/1000/unpack/new\\040one rw,nodev shared:43 - ext4 /dev/loop3 rw\n"
      "85 81 7:4 / /run/tavolen/1000/rootfs/db rw,nodev shared:44 - ext4 /dev/loop4 rw\n"
      "86 25 7:5 / /run/tavolen/10000/rootfs/web rw,nodev shared:45 - ext4 /dev/loop5 rw\n"
      "87 25 0:61 / /run/tavolen/1000/bundles/web rw shared:46 - tmpfs tmpfs rw\n"
      "88 25 0:62 / /run/tavolen/1000 rw shared:47 - tmpfs tmpfs rw\n";

struct StateMountCase
{
    std::string name;
    QString stateDirectory;
    QStringList expected;
};

class ContainerHostStateMounts : public ::testing::TestWithParam<StateMountCase>
{};

// Only the mounts of the service's own layout in the one state folder are undone, deepest first
// and each once: a mount below one of them goes with it, and another user's state folder whose
// name begins the same way is left alone.
TEST_P(ContainerHostStateMounts, FindsTheLayoutsMountPointsDeepestFirst)
{
    EXPECT_EQ(ContainerHost::stateMountPoints(hostMounts, GetParam().stateDirectory),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ContainerHostStateMounts,
    ::testing::Values(StateMountCase{"TheServedUsersState",
                                     QStringLiteral("/run/tavolen/1000/"),
                                     {QStringLiteral("/run/tavolen/1000/shared/web/0"),
                                      QStringLiteral("/run/tavolen/1000/rootfs/db"),
                                      QStringLiteral("/run/tavolen/1000/unpack/new one"),
                                      QStringLiteral("/run/tavolen/1000/init")}},
                      StateMountCase{"AnotherUserWithTheSamePrefix",
                                     QStringLiteral("/run/tavolen/10000"),
                                     {QStringLiteral("/run/tavolen/10000/rootfs/web")}},
                      StateMountCase{
                          "AStateFolderWithNothingLeft", QStringLiteral("/run/tavolen/1001"), {}}),
    testing::CaseName());

// The user whose containers' root mounts runc reaches, as the container's root.
constexpr uid_t userId = 65534;
constexpr gid_t groupId = 65534;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// Whether the user can pass through every folder on the way to `path` and into it.
bool userCanPass(const QString &path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const bool passes = ::setgroups(0, nullptr) == 0 && ::setgid(groupId) == 0
                            && ::setuid(userId) == 0
                            && ::access(encoded(path).constData(), X_OK) == 0;
        ::_exit(passes ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
           && WEXITSTATUS(status) == 0;
}

// What stands where the state folder's parent goes before the service prepares it.
struct StateParentCase
{
    std::string name;
    std::function<void(const QString &parent, const QString &elsewhere)> plant;
    bool usable;
};

class ContainerHostStateParent : public ::testing::TestWithParam<StateParentCase>
{};

// runc reaches the containers' root mounts as the user: the folder that holds the state folder
// must let everyone pass, whoever made it first and with whatever umask. One that someone else
// could change is refused with a message that names it.
TEST_P(ContainerHostStateParent, IsRootsAndPassableOrRefusedClearly)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the state folder is root's";
    }
    const testing::TemporaryFolder workspace;
    ASSERT_EQ(::chmod(encoded(workspace.path()).constData(), 0755), 0);
    const QString parent = workspace.filePath(QStringLiteral("run-tavolen"));
    const QString elsewhere = workspace.filePath(QStringLiteral("elsewhere"));
    const QString state = parent + QStringLiteral("/1000");
    GetParam().plant(parent, elsewhere);

    const mode_t umask = ::umask(077);
    std::optional<QString> refusal;
    try {
        ContainerHost::prepareStateDirectory(state, groupId);
    } catch (const ContainerError &error) {
        refusal = error.description();
    }
    ::umask(umask);

    if (GetParam().usable) {
        EXPECT_EQ(refusal, std::nullopt);
        EXPECT_TRUE(userCanPass(state + QStringLiteral("/rootfs")));
        struct stat info
        {};
        ASSERT_EQ(::lstat(encoded(parent).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, 0U);
        EXPECT_EQ(info.st_mode & 07777, 0711U);
    } else {
        ASSERT_TRUE(refusal.has_value());
        EXPECT_TRUE(refusal->contains(parent)) << refusal->toStdString();
        EXPECT_FALSE(QFileInfo::exists(elsewhere + QStringLiteral("/1000")));
    }
}

// The folder that holds root's network state (/var/lib/tavolen) is held to the same rule, and
// the state folder itself is root's alone.
TEST_P(ContainerHostStateParent, KeepsTheNetworksStateInRootsFolderAlone)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the state folder is root's";
    }
    const testing::TemporaryFolder workspace;
    const QString parent = workspace.filePath(QStringLiteral("lib-tavolen"));
    const QString elsewhere = workspace.filePath(QStringLiteral("elsewhere"));
    const QString state = parent + QStringLiteral("/1000");
    GetParam().plant(parent, elsewhere);

    std::optional<QString> refusal;
    try {
        (void)ContainerHost::openPersistentStateFolder(state);
    } catch (const ContainerError &error) {
        refusal = error.description();
    }

    if (GetParam().usable) {
        EXPECT_EQ(refusal, std::nullopt);
        struct stat info
        {};
        ASSERT_EQ(::lstat(encoded(state).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, 0U);
        EXPECT_EQ(info.st_mode & 07777, 0700U);
    } else {
        ASSERT_TRUE(refusal.has_value());
        EXPECT_TRUE(refusal->contains(parent)) << refusal->toStdString();
        EXPECT_FALSE(QFileInfo::exists(elsewhere + QStringLiteral("/1000")));
    }
}

const auto makeFolder = [](const QString &path, mode_t mode) {
    ASSERT_EQ(::mkdir(encoded(path).constData(), mode), 0);
    ASSERT_EQ(::chmod(encoded(path).constData(), mode), 0);
};

INSTANTIATE_TEST_SUITE_P(
    Table,
    ContainerHostStateParent,
    ::testing::Values(
        StateParentCase{
            "MissingIsMadeWhateverTheUmask", [](const QString &, const QString &) {}, true},
        StateParentCase{"RootsThatOthersCannotPass",
                        [](const QString &parent, const QString &) { makeFolder(parent, 0700); },
                        true},
        StateParentCase{"AnotherUsers",
                        [](const QString &parent, const QString &) {
                            makeFolder(parent, 0711);
                            ASSERT_EQ(::chown(encoded(parent).constData(), userId, groupId), 0);
                        },
                        false},
        StateParentCase{"WritableByOthers",
                        [](const QString &parent, const QString &) { makeFolder(parent, 0777); },
                        false},
        StateParentCase{"WritableByOthersWithTheStickyBit",
                        [](const QString &parent, const QString &) { makeFolder(parent, 01777); },
                        false},
        StateParentCase{"ALinkToAFolder",
                        [](const QString &parent, const QString &elsewhere) {
                            makeFolder(elsewhere, 0711);
                            ASSERT_EQ(::symlink(encoded(elsewhere).constData(),
                                                encoded(parent).constData()),
                                      0);
                        },
                        false}),
    testing::CaseName());

} // namespace

} // namespace tavolen::containers
