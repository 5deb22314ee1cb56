/*
 * Turns one container's configuration into an OCI runtime bundle: a config.json specification plus
 * the hostname, hosts and resolv.conf files that the specification bind-mounts into the container.
 * write checks that the root file system and tini exist, then calls specification. specification
 * validates the configuration, resolves the process user from the container's own /etc/passwd and
 * /etc/group, and assembles the process, mount, namespace, resource and id-mapping sections. write
 * then puts each file into the bundle directory, skipping files whose bytes and ownership already
 * match, and writes config.json last. The helpers in the anonymous namespace hold the fixed lists
 * and build the JSON pieces that repeat.
 */
#include "containers/OciBundle.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <linux/openat2.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

// The capabilities other container engines give a container's processes by default.
const QStringList &defaultCapabilities()
{
    // Built once, on the first call, as a function-local static. specification puts this one list
    // into the bounding, effective and permitted sets alike and leaves the inheritable and ambient
    // sets unset.
    static const QStringList capabilities{
        QStringLiteral("CAP_CHOWN"),
        QStringLiteral("CAP_DAC_OVERRIDE"),
        QStringLiteral("CAP_FSETID"),
        QStringLiteral("CAP_FOWNER"),
        QStringLiteral("CAP_MKNOD"),
        QStringLiteral("CAP_NET_RAW"),
        QStringLiteral("CAP_SETGID"),
        QStringLiteral("CAP_SETUID"),
        QStringLiteral("CAP_SETFCAP"),
        QStringLiteral("CAP_SETPCAP"),
        QStringLiteral("CAP_NET_BIND_SERVICE"),
        QStringLiteral("CAP_SYS_CHROOT"),
        QStringLiteral("CAP_KILL"),
        QStringLiteral("CAP_AUDIT_WRITE"),
    };
    return capabilities;
}

// Paths that specification lists under linux.maskedPaths, so the runtime hides them inside the
// container.
const QStringList &maskedPaths()
{
    static const QStringList paths{
        QStringLiteral("/proc/asound"),
        QStringLiteral("/proc/acpi"),
        QStringLiteral("/proc/kcore"),
        QStringLiteral("/proc/keys"),
        QStringLiteral("/proc/latency_stats"),
        QStringLiteral("/proc/timer_list"),
        QStringLiteral("/proc/timer_stats"),
        QStringLiteral("/proc/sched_debug"),
        QStringLiteral("/proc/scsi"),
        QStringLiteral("/sys/firmware"),
        QStringLiteral("/sys/devices/virtual/powercap"),
    };
    return paths;
}

// Paths listed under linux.readonlyPaths, which the runtime makes read-only inside the container.
const QStringList &readonlyPaths()
{
    static const QStringList paths{
        QStringLiteral("/proc/bus"),
        QStringLiteral("/proc/fs"),
        QStringLiteral("/proc/irq"),
        QStringLiteral("/proc/sys"),
        QStringLiteral("/proc/sysrq-trigger"),
    };
    return paths;
}

// Upper bound for RLIMIT_NOFILE; openFilesLimit lowers it to this process's hard limit when that
// limit is smaller.
constexpr qint64 wantedOpenFiles = 1048576;
// The quota period for CPU limits: a container allowed 2 CPUs gets a quota of 200000 per period of
// 100000 microseconds.
constexpr qint64 cpuPeriodMicroseconds = 100000;
// The largest /etc/passwd or /etc/group that readContainerFile accepts, 4 MiB; a larger file
// throws instead of being read.
constexpr qint64 largestUserDatabase = qint64{4} * 1024 * 1024;

// One entry of the specification's mounts array. The options key is left out when the list is
// empty, as it is for /proc.
QJsonObject mount(const QString &destination,
                  const QString &type,
                  const QString &source,
                  const QStringList &options)
{
    QJsonObject result{
        {QStringLiteral("destination"), destination},
        {QStringLiteral("type"), type},
        {QStringLiteral("source"), source},
    };
    if (!options.isEmpty()) {
        result.insert(QStringLiteral("options"), QJsonArray::fromStringList(options));
    }
    return result;
}

// rbind also brings along the mounts below the source, and rprivate stops mount events from
// propagating between the two copies. Only readOnly adds ro. Note that mount takes the destination
// first, unlike this function.
QJsonObject bindMount(const QString &source, const QString &destination, bool readOnly)
{
    QStringList options{QStringLiteral("rbind"), QStringLiteral("rprivate")};
    if (readOnly) {
        options.append(QStringLiteral("ro"));
    }
    return mount(destination, QStringLiteral("bind"), source, options);
}

// The container's root as `root`, its other ids from `firstSubordinate` on.
QJsonArray idMappings(quint32 root, quint32 firstSubordinate)
{
    // Two ranges: container id 0 maps to `root` alone, and container ids from 1 on map in order
    // from `firstSubordinate`. With root 1000 and firstSubordinate 100000, container id 0 is host
    // id 1000 and container id 5 is host id 100004. Container ids from 1 +
    // IdMapping::subordinateIds on have no mapping.
    return QJsonArray{
        QJsonObject{
            {QStringLiteral("containerID"), 0},
            {QStringLiteral("hostID"), static_cast<qint64>(root)},
            {QStringLiteral("size"), 1},
        },
        QJsonObject{
            {QStringLiteral("containerID"), 1},
            {QStringLiteral("hostID"), static_cast<qint64>(firstSubordinate)},
            {QStringLiteral("size"), static_cast<qint64>(IdMapping::subordinateIds)},
        },
    };
}

// Open files a container may have: plenty for servers, but no more than this process's own
// hard limit, which runc can always grant (raising it needs CAP_SYS_RESOURCE).
qint64 openFilesLimit()
{
    rlimit own{};
    // A failing call or an unlimited hard limit falls back to the full wanted value. Otherwise the
    // smaller of the two wins: a hard limit of 524288 gives 524288, and one of 4194304 gives
    // 1048576.
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max == RLIM_INFINITY) {
        return wantedOpenFiles;
    }
    return std::min(wantedOpenFiles, static_cast<qint64>(own.rlim_max));
}

// Absolute here means only that the path starts with '/'; nothing else in the path is looked at.
bool isAbsolutePath(const QString &path)
{
    return path.startsWith(u'/');
}

// Later entries of a name replace earlier ones in place; PATH gets a default when missing.
QStringList mergedEnvironment(const QStringList &environment)
{
    // merged keeps names in the order they first appear, and positions maps each name to its index
    // in merged. ["A=1", "B=2", "A=3"] gives ["A=3", "B=2"]; since no PATH entry appeared, "PATH="
    // plus defaultPath then goes in front.
    QStringList merged;
    QHash<QString, qsizetype> positions;
    for (const QString &entry : environment) {
        // The name is the text before the first '='. specification has already rejected entries
        // with no '=' or with an empty name; an entry without '=' would otherwise count as a name
        // of its own, because left(-1) returns the whole string.
        const QString name = entry.left(entry.indexOf(u'='));
        const auto found = positions.constFind(name);
        if (found != positions.constEnd()) {
            // A repeated name overwrites the earlier entry at its first position instead of being
            // appended.
            merged[found.value()] = entry;
        } else {
            positions.insert(name, merged.size());
            merged.append(entry);
        }
    }
    if (!positions.contains(QStringLiteral("PATH"))) {
        // Prepending leaves the configured entries in their order. A PATH given by the
        // configuration, even an empty "PATH=", is kept as it is.
        merged.prepend(QStringLiteral("PATH=") + OciBundle::defaultPath);
    }
    return merged;
}

// Reads a file of the container's root file system with every link resolved inside that root,
// so a hostile image cannot make the service read the host's files. Nothing when absent.
std::optional<QByteArray> readContainerFile(const QString &root, const char *path)
{
    // The root is opened with O_PATH only, as the anchor directory for openat2; no file data is
    // read through it. If the root cannot be opened, the function throws instead of treating the
    // file as absent.
    const core::FileDescriptor rootFd(
        ::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid()) {
        throw OciBundleError(QStringLiteral("The root file system %1 cannot be opened.").arg(root));
    }
    // Zero-initialised, so mode is 0, which openat2 requires when O_CREAT is not set.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // RESOLVE_IN_ROOT makes the absolute `path`, every "..", and every absolute symlink target
    // resolve relative to rootFd, so "/etc/passwd" names the container's file.
    // RESOLVE_NO_MAGICLINKS refuses /proc-style descriptor links. O_NONBLOCK keeps the open of a
    // FIFO from blocking; fstat below then rejects the FIFO.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const core::FileDescriptor fd(
        static_cast<int>(::syscall(SYS_openat2, rootFd.get(), path, &how, sizeof how)));
    if (!fd.valid()) {
        // ENOENT or ENOTDIR means the file, or a directory on its path, is missing; the caller
        // then treats it as an empty database. Any other error throws.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throw OciBundleError(
            QStringLiteral("The file %1 of the root file system %2 cannot be read.")
                .arg(QString::fromUtf8(path), root));
    }
    QFile file;
    // DontCloseHandle leaves closing to the FileDescriptor that owns the descriptor, so the
    // descriptor is not closed twice.
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return std::nullopt;
    }
    struct stat info
    {};
    // fstat on the open descriptor checks exactly the file that will be read, not whatever the
    // path names later. Directories, devices, FIFOs and files larger than largestUserDatabase all
    // throw.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_size > largestUserDatabase) {
        throw OciBundleError(
            QStringLiteral("The file %1 of the root file system %2 is not a plain text file.")
                .arg(QString::fromUtf8(path), root));
    }
    return file.readAll();
}

// Accepts only decimal text that starts with a digit. "1000" gives 1000. "", "abc", "-1" and
// "4294967295" give nothing; the last is the largest quint32, reserved as "no id".
std::optional<quint32> parseId(const QString &text)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    // The last id is reserved as "no id".
    if (!ok || text.isEmpty() || !text.at(0).isDigit()
        || value >= std::numeric_limits<quint32>::max()) {
        return std::nullopt;
    }
    return static_cast<quint32>(value);
}

// The ids that specification writes into process.user. Both ids default to 0, and additionalGids
// stays empty unless /etc/group lists the user; resolveUser never appends the same gid twice.
struct ProcessUser
{
    quint32 uid = 0;
    quint32 gid = 0;
    QList<quint32> additionalGids;
};

// Resolves the image's user text against the container's /etc/passwd and /etc/group as
// other container engines do: a numeric user needs no entry; a user without an explicit group
// gets the group of its entry and the groups that list it as a member.
ProcessUser resolveUser(const QString &userText, const QString &root, const QString &containerId)
{
    // Splits at the first colon. "app:staff" gives user "app" and group "staff"; "1000" gives user
    // "1000" and no group; ":10" gives an empty user, which means uid 0, and group "10".
    const qsizetype colon = userText.indexOf(u':');
    const QString userPart = colon < 0 ? userText : userText.left(colon);
    const QString groupPart = colon < 0 ? QString() : userText.mid(colon + 1);
    const std::optional<quint32> numericUser
        = userPart.isEmpty() ? std::optional<quint32>(0) : parseId(userPart);

    ProcessUser user;
    QString userName;
    bool matched = false;
    // A missing /etc/passwd reads as empty text, so no entry matches. Lines with fewer than four
    // fields, or with an id that parseId rejects, are skipped, and the first matching line wins.
    const std::optional<QByteArray> passwd = readContainerFile(root, "/etc/passwd");
    for (const QByteArray &line : passwd.value_or(QByteArray()).split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 4) {
            continue;
        }
        const QString name = QString::fromUtf8(fields.at(0));
        const std::optional<quint32> uid = parseId(QString::fromUtf8(fields.at(2)));
        const std::optional<quint32> gid = parseId(QString::fromUtf8(fields.at(3)));
        if (!uid || !gid) {
            continue;
        }
        // A numeric user is matched by uid and anything else by name. So "root" with no passwd
        // line fails, while "0" with no line succeeds.
        if (numericUser ? *uid == *numericUser : name == userPart) {
            user.uid = *uid;
            user.gid = *gid;
            userName = name;
            matched = true;
            break;
        }
    }
    // A numeric user without an entry keeps gid 0 and gets no additional groups; a named user
    // without an entry throws.
    if (!matched) {
        if (!numericUser) {
            throw OciBundleError(
                QStringLiteral("User %1 of container %2 was not found in its /etc/passwd.")
                    .arg(userPart, containerId));
        }
        user.uid = *numericUser;
    }

    const std::optional<quint32> numericGroup = parseId(groupPart);
    // With no group given and no passwd entry, there is no user name to look for in /etc/group.
    // The file is then not read, and the gid stays 0.
    if (groupPart.isEmpty() && !matched) {
        return user;
    }
    bool groupMatched = false;
    const std::optional<QByteArray> groups = readContainerFile(root, "/etc/group");
    for (const QByteArray &line : groups.value_or(QByteArray()).split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 4) {
            continue;
        }
        const QString name = QString::fromUtf8(fields.at(0));
        const std::optional<quint32> gid = parseId(QString::fromUtf8(fields.at(2)));
        if (!gid) {
            continue;
        }
        // With no explicit group, the passwd gid stays the primary group and every group whose
        // member list names the user is added. With the line "wheel:x:10:alice,bob" and user
        // alice, gid 10 is added, and only once even if another line lists alice with gid 10
        // again.
        if (groupPart.isEmpty()) {
            // trimmed drops trailing whitespace, such as the '\r' of a CRLF file, before the
            // split, so the last member still matches.
            const QList<QByteArray> members = fields.at(3).trimmed().split(',');
            if (members.contains(userName.toUtf8()) && !user.additionalGids.contains(*gid)) {
                user.additionalGids.append(*gid);
            }
        } else if (numericGroup ? *gid == *numericGroup : name == groupPart) {
            user.gid = *gid;
            groupMatched = true;
            break;
        }
    }
    // A numeric group missing from /etc/group is used as given; a named group that is missing
    // throws.
    if (!groupPart.isEmpty() && !groupMatched) {
        if (!numericGroup) {
            throw OciBundleError(
                QStringLiteral("Group %1 of container %2 was not found in its /etc/group.")
                    .arg(groupPart, containerId));
        }
        user.gid = *numericGroup;
    }
    return user;
}

} // namespace

// Only stores its arguments; nothing is checked until specification or write runs.
OciBundle::OciBundle(QString containerId,
                     ContainerConfiguration configuration,
                     QString initDirectory,
                     CgroupSupport cgroups)
    : m_containerId(std::move(containerId))
    , m_configuration(std::move(configuration))
    , m_initDirectory(std::move(initDirectory))
    , m_cgroups(cgroups)
{}

QByteArray OciBundle::hostsFile() const
{
    const QString hostname
        = m_configuration.hostname.isEmpty() ? m_containerId : m_configuration.hostname;
    const QString address = m_configuration.ipv4Address.value_or(QStringLiteral("127.0.1.1"));
    return QStringLiteral("127.0.0.1\tlocalhost\n"
                          "::1\tlocalhost ip6-localhost ip6-loopback\n"
                          "%1\t%2\n")
        .arg(address, hostname)
        .toUtf8();
}

// Every configuration check runs before resolveUser touches the root file system, so an invalid
// configuration throws without reading any container file.
QJsonObject OciBundle::specification(const QString &directory) const
{
    const ContainerConfiguration &configuration = m_configuration;
    const ContainerProcess &process = configuration.process;
    if (!isValidContainerIdentifier(m_containerId)) {
        throw OciBundleError(
            QStringLiteral("The container identifier \"%1\" is not valid.").arg(m_containerId));
    }
    if (process.arguments.isEmpty()) {
        throw OciBundleError(
            QStringLiteral("Container %1 has no command to run.").arg(m_containerId));
    }
    // An empty working directory means "/"; any other value must start with '/'.
    const QString workingDirectory
        = process.workingDirectory.isEmpty() ? QStringLiteral("/") : process.workingDirectory;
    if (!isAbsolutePath(workingDirectory)) {
        throw OciBundleError(
            QStringLiteral("The working directory %1 of container %2 is not an absolute path.")
                .arg(workingDirectory, m_containerId));
    }
    for (const QString &entry : process.environment) {
        // indexOf returns -1 when there is no '=' and 0 for an empty name such as "=x"; both cases
        // throw.
        if (entry.indexOf(u'=') <= 0) {
            throw OciBundleError(
                QStringLiteral("The environment entry \"%1\" of container %2 is not NAME=value.")
                    .arg(entry, m_containerId));
        }
    }
    if (!isAbsolutePath(configuration.rootFileSystemPath)) {
        throw OciBundleError(
            QStringLiteral("The root file system of container %1 is not an absolute path.")
                .arg(m_containerId));
    }
    for (const BindMount &bind : configuration.mounts) {
        if (!isAbsolutePath(bind.source) || !isAbsolutePath(bind.destination)) {
            throw OciBundleError(
                QStringLiteral("The mount of %1 at %2 in container %3 needs absolute paths.")
                    .arg(bind.source, bind.destination, m_containerId));
        }
    }
    if (configuration.networkNamespacePath
        && !isAbsolutePath(*configuration.networkNamespacePath)) {
        throw OciBundleError(
            QStringLiteral("The network namespace %1 of container %2 is not an absolute path.")
                .arg(*configuration.networkNamespacePath, m_containerId));
    }

    const ProcessUser user
        = resolveUser(process.user, configuration.rootFileSystemPath, m_containerId);
    // The ids are stored as qint64, so every quint32 value reaches the JSON exactly.
    QJsonObject userObject{
        {QStringLiteral("uid"), static_cast<qint64>(user.uid)},
        {QStringLiteral("gid"), static_cast<qint64>(user.gid)},
    };
    if (!user.additionalGids.isEmpty()) {
        QJsonArray gids;
        for (const quint32 gid : user.additionalGids) {
            gids.append(static_cast<qint64>(gid));
        }
        userObject.insert(QStringLiteral("additionalGids"), gids);
    }

    // tini is the container's first process and runs the configured command. "--" ends tini's own
    // options, so ["server", "-v"] becomes ["/.tavolen/init/tini", "--", "server", "-v"] and "-v"
    // reaches the server.
    QStringList arguments{tiniPathInContainer, QStringLiteral("--")};
    arguments.append(process.arguments);
    const QJsonArray capabilities = QJsonArray::fromStringList(defaultCapabilities());
    // The terminal is off. The soft and hard RLIMIT_NOFILE values are equal, each taken from its
    // own openFilesLimit call.
    const QJsonObject processObject{
        {QStringLiteral("terminal"), false},
        {QStringLiteral("user"), userObject},
        {QStringLiteral("args"), QJsonArray::fromStringList(arguments)},
        {QStringLiteral("env"), QJsonArray::fromStringList(mergedEnvironment(process.environment))},
        {QStringLiteral("cwd"), workingDirectory},
        {QStringLiteral("capabilities"),
         QJsonObject{
             {QStringLiteral("bounding"), capabilities},
             {QStringLiteral("effective"), capabilities},
             {QStringLiteral("permitted"), capabilities},
         }},
        {QStringLiteral("rlimits"),
         QJsonArray{QJsonObject{
             {QStringLiteral("type"), QStringLiteral("RLIMIT_NOFILE")},
             {QStringLiteral("hard"), openFilesLimit()},
             {QStringLiteral("soft"), openFilesLimit()},
         }}},
        {QStringLiteral("noNewPrivileges"), false},
    };

    // Made absolute so the bind-mount sources below are absolute even when `directory` is
    // relative.
    const QString folder = QDir(directory).absolutePath();
    // A user namespace cannot mount sysfs for a network namespace it does not own: it sees the
    // host's, read-only, as other engines' containers without root do.
    const QStringList systemOptions{QStringLiteral("nosuid"),
                                    QStringLiteral("noexec"),
                                    QStringLiteral("nodev"),
                                    QStringLiteral("ro")};
    // The bind variant gets the options rbind, nosuid, noexec, nodev and ro, in that order; both
    // variants mount /sys read-only.
    const QJsonObject systemFolder
        = configuration.idMapping && configuration.networkNamespacePath
              ? mount(QStringLiteral("/sys"),
                      QStringLiteral("bind"),
                      QStringLiteral("/sys"),
                      QStringList{QStringLiteral("rbind")} + systemOptions)
              : mount(QStringLiteral("/sys"),
                      QStringLiteral("sysfs"),
                      QStringLiteral("sysfs"),
                      systemOptions);
    // The runtime mounts entries in array order, so /dev comes before /dev/pts, /dev/shm and
    // /dev/mqueue, and /sys comes before /sys/fs/cgroup. The three /etc files come from the bundle
    // directory that write fills. The init directory is mounted read-only with nosuid and nodev.
    QJsonArray mounts{
        mount(QStringLiteral("/proc"), QStringLiteral("proc"), QStringLiteral("proc"), {}),
        mount(QStringLiteral("/dev"),
              QStringLiteral("tmpfs"),
              QStringLiteral("tmpfs"),
              {QStringLiteral("nosuid"),
               QStringLiteral("strictatime"),
               QStringLiteral("mode=755"),
               QStringLiteral("size=65536k")}),
        mount(QStringLiteral("/dev/pts"),
              QStringLiteral("devpts"),
              QStringLiteral("devpts"),
              {QStringLiteral("nosuid"),
               QStringLiteral("noexec"),
               QStringLiteral("newinstance"),
               QStringLiteral("ptmxmode=0666"),
               QStringLiteral("mode=0620"),
               QStringLiteral("gid=5")}),
        mount(QStringLiteral("/dev/shm"),
              QStringLiteral("tmpfs"),
              QStringLiteral("shm"),
              {QStringLiteral("nosuid"),
               QStringLiteral("noexec"),
               QStringLiteral("nodev"),
               QStringLiteral("mode=1777"),
               QStringLiteral("size=65536k")}),
        mount(QStringLiteral("/dev/mqueue"),
              QStringLiteral("mqueue"),
              QStringLiteral("mqueue"),
              {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("nodev")}),
        systemFolder,
        mount(QStringLiteral("/sys/fs/cgroup"),
              QStringLiteral("cgroup"),
              QStringLiteral("cgroup"),
              {QStringLiteral("nosuid"),
               QStringLiteral("noexec"),
               QStringLiteral("nodev"),
               QStringLiteral("relatime"),
               QStringLiteral("ro")}),
        bindMount(folder + u'/' + resolvConfFileName, QStringLiteral("/etc/resolv.conf"), false),
        bindMount(folder + u'/' + hostnameFileName, QStringLiteral("/etc/hostname"), false),
        bindMount(folder + u'/' + hostsFileName, QStringLiteral("/etc/hosts"), false),
        mount(initDirectoryInContainer,
              QStringLiteral("bind"),
              m_initDirectory,
              {QStringLiteral("bind"),
               QStringLiteral("ro"),
               QStringLiteral("nosuid"),
               QStringLiteral("nodev")}),
    };
    // Configured binds come last, so a bind aimed at an earlier destination is mounted over it.
    for (const BindMount &bind : configuration.mounts) {
        mounts.append(bindMount(bind.source, bind.destination, bind.readOnly));
    }

    // New pid, ipc, uts and mount namespaces are always requested.
    QJsonArray namespaces{
        QJsonObject{{QStringLiteral("type"), QStringLiteral("pid")}},
        QJsonObject{{QStringLiteral("type"), QStringLiteral("ipc")}},
        QJsonObject{{QStringLiteral("type"), QStringLiteral("uts")}},
        QJsonObject{{QStringLiteral("type"), QStringLiteral("mount")}},
    };
    // Without a path the runtime creates an empty network namespace; with a path the container
    // joins that existing namespace.
    QJsonObject network{{QStringLiteral("type"), QStringLiteral("network")}};
    if (configuration.networkNamespacePath) {
        network.insert(QStringLiteral("path"), *configuration.networkNamespacePath);
    }
    namespaces.append(network);
    // A cgroup namespace is requested only on the unified hierarchy.
    if (m_cgroups.version == CgroupSupport::Version::Unified) {
        namespaces.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("cgroup")}});
    }
    // A user namespace comes only with an id mapping, whose uid and gid mappings are added to the
    // linux section below.
    if (configuration.idMapping) {
        namespaces.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("user")}});
    }

    // A single rule that denies read, write and mknod for every device.
    QJsonObject resources{
        {QStringLiteral("devices"),
         QJsonArray{QJsonObject{
             {QStringLiteral("allow"), false},
             {QStringLiteral("access"), QStringLiteral("rwm")},
         }}},
    };
    // A memory limit is set only when the host's cgroups support it and the value is nonzero and
    // fits a signed 64-bit JSON number; 0 sets no limit.
    if (m_cgroups.memoryLimits && configuration.memoryInBytes > 0
        && configuration.memoryInBytes
               <= static_cast<quint64>(std::numeric_limits<qint64>::max())) {
        resources.insert(QStringLiteral("memory"),
                         QJsonObject{{QStringLiteral("limit"),
                                      static_cast<qint64>(configuration.memoryInBytes)}});
    }
    // The quota is cpus times the period, so 3 CPUs give a quota of 300000 per 100000
    // microseconds. The strict bound keeps that product from overflowing, and a value of 0 or less
    // sets no CPU limit.
    if (m_cgroups.cpuLimits && configuration.cpus > 0
        && configuration.cpus < std::numeric_limits<qint64>::max() / cpuPeriodMicroseconds) {
        resources.insert(QStringLiteral("cpu"),
                         QJsonObject{
                             {QStringLiteral("quota"), configuration.cpus * cpuPeriodMicroseconds},
                             {QStringLiteral("period"), cpuPeriodMicroseconds},
                         });
    }

    QJsonObject linuxObject{
        // Relative: runc places it below this process's own cgroup (v1) or its parent (v2).
        {QStringLiteral("cgroupsPath"), QStringLiteral("tavolen/") + m_containerId},
        {QStringLiteral("resources"), resources},
        {QStringLiteral("namespaces"), namespaces},
        {QStringLiteral("maskedPaths"), QJsonArray::fromStringList(maskedPaths())},
        {QStringLiteral("readonlyPaths"), QJsonArray::fromStringList(readonlyPaths())},
    };
    if (configuration.idMapping) {
        const IdMapping &ids = *configuration.idMapping;
        linuxObject.insert(QStringLiteral("uidMappings"),
                           idMappings(ids.user, ids.firstSubordinateUser));
        linuxObject.insert(QStringLiteral("gidMappings"),
                           idMappings(ids.group, ids.firstSubordinateGroup));
    }

    // The root file system stays writable, and the hostname follows the same rule as in hostsFile.
    return QJsonObject{
        {QStringLiteral("ociVersion"), QStringLiteral("1.0.2")},
        {QStringLiteral("process"), processObject},
        {QStringLiteral("root"),
         QJsonObject{
             {QStringLiteral("path"), configuration.rootFileSystemPath},
             {QStringLiteral("readonly"), false},
         }},
        {QStringLiteral("hostname"),
         configuration.hostname.isEmpty() ? m_containerId : configuration.hostname},
        {QStringLiteral("mounts"), mounts},
        {QStringLiteral("linux"), linuxObject},
    };
}

// All checks run before anything is written: the root file system must be a directory, the init
// directory must hold tini as a file, and specification must succeed. So a bad configuration
// leaves the bundle directory untouched.
void OciBundle::write(const QString &directory) const
{
    const QFileInfo root(m_configuration.rootFileSystemPath);
    if (!root.isDir()) {
        throw OciBundleError(QStringLiteral("The root file system %1 of container %2 is missing.")
                                 .arg(m_configuration.rootFileSystemPath, m_containerId));
    }
    if (!QFileInfo(m_initDirectory + QStringLiteral("/tini")).isFile()) {
        throw OciBundleError(
            QStringLiteral("The init file system at %1 does not hold tini.").arg(m_initDirectory));
    }
    const QJsonObject config = specification(directory);
    // Taken from the specification, so /etc/hostname always matches its hostname field.
    const QString hostname = config.value(QStringLiteral("hostname")).toString();
    struct stat folder
    {};
    // The directory's owner and group are the reference that writeOwned compares each existing
    // file against.
    if (::stat(QFile::encodeName(directory).constData(), &folder) != 0) {
        throw core::FileError(directory, QStringLiteral("The bundle folder cannot be read."));
    }
    // A container created again finds its files as it left them: only what differs is written.
    const auto writeOwned = [&directory, &folder](const QString &name, const QByteArray &bytes) {
        const QString path = directory + u'/' + name;
        struct stat file
        {};
        // lstat does not follow a symlink, so a link in place of a file never counts as matching.
        // The size check avoids reading a file whose length already differs. A regular file with
        // the right size, the directory's owner and group, and identical bytes is left alone;
        // anything else goes through writeFileAtomically.
        if (::lstat(QFile::encodeName(path).constData(), &file) == 0 && S_ISREG(file.st_mode)
            && file.st_size == bytes.size() && file.st_uid == folder.st_uid
            && file.st_gid == folder.st_gid) {
            QFile existing(path);
            if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) {
                return;
            }
        }
        core::writeFileAtomically(path, bytes, directory);
    };
    // The hostname file ends with a newline.
    writeOwned(hostnameFileName, hostname.toUtf8() + '\n');
    writeOwned(hostsFileName, hostsFile());
    writeOwned(resolvConfFileName, m_configuration.resolvConf);
    // config.json goes last, after the files its mounts name.
    writeOwned(QStringLiteral("config.json"), QJsonDocument(config).toJson());
}

} // namespace tavolen::containers
