#include "containers/ContainerHost.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace

} // namespace tavolen::containers
