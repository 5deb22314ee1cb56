/*
 * Works out which cgroup hierarchies this host mounts and whether memory and CPU limits can be
 * enforced. detect() takes the parent of this process's cgroup v2 folder, reads the controllers
 * offered there, and passes them with /proc/self/mountinfo to fromMountInfo(), which parses the
 * mount lines and decides the version and limits. A file that cannot be opened reads as empty.
 */
#include "containers/CgroupSupport.h"

#include <QFile>
#include <QList>

namespace tavolen::containers {

namespace {

constexpr auto unifiedRoot = "/sys/fs/cgroup";

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    // Reads at most 1 MiB (1 << 20 bytes).
    return file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
}

// The cgroup v2 folder of this process, from /proc/self/cgroup ("0::/path").
QByteArray ownUnifiedCgroup()
{
    const QList<QByteArray> lines = readSmallFile(QStringLiteral("/proc/self/cgroup")).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("0::")) {
            return line.mid(3);
        }
    }
    // With no "0::" line, the process is treated as being in the root folder.
    return "/";
}

} // namespace

CgroupSupport CgroupSupport::fromMountInfo(const QByteArray &mountInfo,
                                           const QByteArray &unifiedControllers)
{
    bool unifiedAtRoot = false;
    bool unifiedElsewhere = false;
    bool legacy = false;
    bool legacyMemory = false;
    bool legacyCpu = false;
    const QList<QByteArray> lines = mountInfo.split('\n');
    for (const QByteArray &line : lines) {
        // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"
        const int separator = line.indexOf(" - ");
        // Lines without the " - " separator are skipped, including the empty one after the final
        // newline.
        if (separator < 0) {
            continue;
        }
        const QList<QByteArray> before = line.left(separator).split(' ');
        const QList<QByteArray> after = line.mid(separator + 3).split(' ');
        if (before.size() < 5 || after.size() < 3) {
            continue;
        }
        // The mount point is the fifth field before the separator; the type and super options are
        // the first and third after it.
        const QByteArray &mountPoint = before.at(4);
        const QByteArray &type = after.at(0);
        if (type == "cgroup2") {
            (mountPoint == unifiedRoot ? unifiedAtRoot : unifiedElsewhere) = true;
        } else if (type == "cgroup") {
            legacy = true;
            const QList<QByteArray> options = after.at(2).split(',');
            // Controllers may share a mount. For example, "rw,cpu,cpuacct" counts as cpu because
            // contains() matches whole options, while "cpuacct" alone would not.
            legacyMemory = legacyMemory || options.contains("memory");
            legacyCpu = legacyCpu || options.contains("cpu");
        }
    }

    CgroupSupport support;
    // A cgroup2 mount somewhere other than /sys/fs/cgroup, with no v1 mounts, leaves version None
    // and no limits.
    if (unifiedAtRoot && !legacy) {
        // simplified() drops the trailing newline, so "cpu memory\n" splits into whole names.
        const QList<QByteArray> controllers = unifiedControllers.simplified().split(' ');
        support.version = Version::Unified;
        support.memoryLimits = controllers.contains("memory");
        support.cpuLimits = controllers.contains("cpu");
    } else if (legacy) {
        // runc applies limits through the v1 controllers whenever they are mounted.
        support.version = (unifiedAtRoot || unifiedElsewhere) ? Version::Hybrid : Version::Legacy;
        support.memoryLimits = legacyMemory;
        support.cpuLimits = legacyCpu;
    }
    return support;
}

CgroupSupport CgroupSupport::detect()
{
    // runc places a container with a relative cgroup path below the parent of this process's
    // cgroup; the controllers offered there are the ones it can enable.
    QByteArray parent = ownUnifiedCgroup();
    const int slash = parent.lastIndexOf('/');
    // For example, "/user.slice/app.scope" gives "/user.slice", while "/app" (slash at 0) gives
    // empty, which is the root.
    parent = slash > 0 ? parent.left(slash) : QByteArray();
    QByteArray controllers = readSmallFile(QString::fromUtf8(unifiedRoot + parent)
                                           + QStringLiteral("/cgroup.controllers"));
    // Empty when that folder is unreadable or offers no controllers.
    if (controllers.isEmpty()) {
        controllers
            = readSmallFile(QString::fromUtf8(unifiedRoot) + QStringLiteral("/cgroup.controllers"));
    }
    return fromMountInfo(readSmallFile(QStringLiteral("/proc/self/mountinfo")), controllers);
}

} // namespace tavolen::containers
