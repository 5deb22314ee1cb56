#pragma once

#include <QByteArray>
#include <QString>

namespace tavolen::containers {

// Which cgroup hierarchies the host has and which container limits they can enforce, so that
// a container bundle asks only for limits the host can apply.
struct CgroupSupport
{
    enum class Version {
        None,    // no cgroup file system mounted
        Legacy,  // cgroup v1 controllers only
        Hybrid,  // cgroup v1 controllers with a cgroup v2 hierarchy beside them
        Unified, // cgroup v2 at /sys/fs/cgroup
    };

    Version version = Version::None;
    bool memoryLimits = false;
    bool cpuLimits = false;

    // From the text of /proc/self/mountinfo and, for cgroup v2, the content of the
    // cgroup.controllers file of the hierarchy where containers are placed.
    [[nodiscard]] static CgroupSupport fromMountInfo(const QByteArray &mountInfo,
                                                     const QByteArray &unifiedControllers);

    // Reads this host's mount table and controllers.
    [[nodiscard]] static CgroupSupport detect();

    friend bool operator==(const CgroupSupport &, const CgroupSupport &) = default;
};

} // namespace tavolen::containers
