/*
 * Table test of CgroupSupport::fromMountInfo, which reads mountinfo-format lines plus the unified
 * hierarchy's controller list, then reports the cgroup version and whether memory and CPU limits
 * are available.
 */
#include "containers/CgroupSupport.h"

#include <gtest/gtest.h>

namespace tavolen::containers {

namespace {

struct MountCase
{
    const char *name;
    const char *mountInfo;
    // The unified hierarchy's controller list; empty where no cgroup2 mount exists or it carries
    // no controllers.
    const char *unifiedControllers;
    CgroupSupport expected;
};

class CgroupSupportDetection : public ::testing::TestWithParam<MountCase>
{};

TEST_P(CgroupSupportDetection, FromTheMountTable)
{
    const CgroupSupport support
        = CgroupSupport::fromMountInfo(GetParam().mountInfo, GetParam().unifiedControllers);
    // Each field is compared on its own.
    EXPECT_EQ(support.version, GetParam().expected.version);
    EXPECT_EQ(support.memoryLimits, GetParam().expected.memoryLimits);
    EXPECT_EQ(support.cpuLimits, GetParam().expected.cpuLimits);
}

// No cgroup mount at all, which is expected to give a default-constructed CgroupSupport.
constexpr const char *rootAndProc
    = "24 1 253:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "25 24 0:22 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";

// v1 controllers are read from the options after the " - " separator. A joined cpu,cpuacct mount
// counts as cpu, but cpuacct alone does not. With cgroup2 alone, limits follow the controller
// list: memory and cpu give both limits, pids alone gives neither.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    CgroupSupportDetection,
    ::testing::Values(
        MountCase{"Hybrid",
                  "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
                  "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                  "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
                  "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                  "40 31 0:37 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
                  "",
                  CgroupSupport{CgroupSupport::Version::Hybrid, true, true}},
        MountCase{"LegacyWithJoinedControllersAndNoMemory",
                  "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup "
                  "rw,cpu,cpuacct\n"
                  "33 31 0:30 / /sys/fs/cgroup/pids rw shared:10 - cgroup cgroup rw,pids\n",
                  "",
                  CgroupSupport{CgroupSupport::Version::Legacy, false, true}},
        MountCase{"LegacyCpuacctIsNotCpu",
                  "33 31 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
                  "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
                  "",
                  CgroupSupport{CgroupSupport::Version::Legacy, true, false}},
        MountCase{"Unified",
                  "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 "
                  "rw,nsdelegate,memory_recursiveprot\n",
                  "cpuset cpu io memory hugetlb pids rdma misc\n",
                  CgroupSupport{CgroupSupport::Version::Unified, true, true}},
        MountCase{"UnifiedWithoutDelegatedControllers",
                  "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n",
                  "pids\n",
                  CgroupSupport{CgroupSupport::Version::Unified, false, false}},
        MountCase{"None", rootAndProc, "", CgroupSupport{}}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

} // namespace

} // namespace tavolen::containers
