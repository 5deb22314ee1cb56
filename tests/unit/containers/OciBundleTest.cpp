/*
 * Tests that OciBundle turns a ContainerConfiguration into an OCI runtime specification, and that
 * it writes that specification and the files it binds in into a container directory. BundleFixture
 * builds a temporary root file system with passwd and group databases, an init folder and an empty
 * container directory, plus a baseline configuration. Each case edits that configuration and then
 * calls specification() or write() on a newly built bundle. Table-driven suites check JSON
 * members, user resolution and the messages of rejected configurations. Plain tests cover
 * identifier checks, links in the root file system, rewriting an existing directory and missing
 * prerequisites.
 */
#include "containers/OciBundle.h"

#include "core/Files.h"

#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace tavolen::containers {

namespace {

// Identifier given to every bundle the fixture builds; expected hostnames, cgroup paths and error
// messages embed it.
const QString containerId = QStringLiteral("tavolen-0f8e-https");

// Hybrid cgroups with both flags set, so both limits appear; the unified case below shows that the
// first flag governs the memory limit and the second the cpu limit.
CgroupSupport allLimits()
{
    return {CgroupSupport::Version::Hybrid, true, true};
}

// Converts a JSON array to strings; a missing member or a non-array gives an empty list, and
// non-string items become empty strings.
QStringList strings(const QJsonValue &value)
{
    QStringList result;
    const QJsonArray array = value.toArray();
    for (const auto &item : array) {
        result.append(item.toString());
    }
    return result;
}

// Same for integers; a missing or non-array additionalGids yields an empty list, which lets cases
// expect {} when no extra groups are emitted.
QList<qint64> integers(const QJsonValue &value)
{
    QList<qint64> result;
    const QJsonArray array = value.toArray();
    for (const auto &item : array) {
        result.append(item.toInteger());
    }
    return result;
}

// Returns the first mount whose destination matches, or an empty object; members read from an
// empty object come back undefined, so checks on them fail instead of crashing.
QJsonObject mountAt(const QJsonObject &spec, const QString &destination)
{
    const QJsonArray mounts = spec.value(QStringLiteral("mounts")).toArray();
    for (const auto &mount : mounts) {
        if (mount[QStringLiteral("destination")].toString() == destination) {
            return mount.toObject();
        }
    }
    return {};
}

// Looks up linux.namespaces by type; an empty result means that namespace is not requested at all.
QJsonObject namespaceOf(const QJsonObject &spec, const QString &type)
{
    const QJsonArray namespaces
        = spec[QStringLiteral("linux")][QStringLiteral("namespaces")].toArray();
    for (const auto &entry : namespaces) {
        if (entry[QStringLiteral("type")].toString() == type) {
            return entry.toObject();
        }
    }
    return {};
}

// A root file system with user and group databases, an init folder with a stand-in tini, and
// a container directory.
class BundleFixture
{
public:
    // The group file lists app in audio (29) and web (2000) and www-data only in web; the user
    // cases depend on these memberships and ids.
    BundleFixture()
    {
        folder.write(QStringLiteral("rootfs/etc/passwd"),
                     "root:x:0:0:root:/root:/bin/sh\n"
                     "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
                     "app:x:1000:1000::/home/app:/bin/sh\n");
        folder.write(QStringLiteral("rootfs/etc/group"),
                     "root:x:0:\n"
                     "audio:x:29:app\n"
                     "www-data:x:33:\n"
                     "app:x:1000:\n"
                     "web:x:2000:www-data,app\n");
        folder.write(QStringLiteral("init/tini"), "stand-in");
        QDir().mkpath(folder.filePath(QStringLiteral("container")));

        // Baseline values: hostname web, a three-word command, only HOME in the environment, 2
        // cpus and 256 MiB. The legacy limits case expects these as 268435456 bytes and a quota of
        // 2 × 100000 = 200000 over a 100000 period.
        configuration.hostname = QStringLiteral("web");
        configuration.process.arguments
            = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("true")};
        configuration.process.environment = QStringList{QStringLiteral("HOME=/root")};
        configuration.cpus = 2;
        configuration.memoryInBytes = 256ULL * 1024 * 1024;
        configuration.rootFileSystemPath = folder.filePath(QStringLiteral("rootfs"));
    }

    // Builds a new bundle from the current configuration on every call, so edits made after the
    // fixture's constructor are picked up.
    [[nodiscard]] OciBundle bundle(CgroupSupport cgroups = allLimits()) const
    {
        return OciBundle(containerId, configuration, initDirectory(), cgroups);
    }
    [[nodiscard]] QString initDirectory() const { return folder.filePath(QStringLiteral("init")); }
    [[nodiscard]] QString directory() const { return folder.filePath(QStringLiteral("container")); }

    // Owns the temporary tree; every path the fixture hands out lies inside it, so files disappear
    // with the fixture.
    testing::TemporaryFolder folder;
    ContainerConfiguration configuration;
};

// One specification case: an optional configuration edit, the cgroup support to build with, and
// checks run on the resulting JSON together with the fixture.
struct SpecificationCase
{
    const char *name;
    std::function<void(ContainerConfiguration &)> configure;
    CgroupSupport cgroups;
    std::function<void(const QJsonObject &spec, const BundleFixture &fixture)> check;
};

class OciBundleSpecification : public ::testing::TestWithParam<SpecificationCase>
{};

TEST_P(OciBundleSpecification, HasTheExpectedMembers)
{
    BundleFixture fixture;
    // A null configure leaves the baseline configuration untouched.
    if (GetParam().configure) {
        GetParam().configure(fixture.configuration);
    }
    const QJsonObject spec = fixture.bundle(GetParam().cgroups).specification(fixture.directory());
    GetParam().check(spec, fixture);
}

const SpecificationCase specificationCases[] = {
    {"TiniRunsTheConfiguredProcess",
     nullptr,
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &fixture) {
         const QJsonObject process = spec[QStringLiteral("process")].toObject();
         // The init program, mounted from the init folder at /.tavolen/init, runs first, and "--"
         // separates it from the configured arguments, which follow unchanged.
         EXPECT_EQ(strings(process[QStringLiteral("args")]),
                   (QStringList{QStringLiteral("/.tavolen/init/tini"),
                                QStringLiteral("--"),
                                QStringLiteral("/bin/sh"),
                                QStringLiteral("-c"),
                                QStringLiteral("true")}));
         EXPECT_EQ(process[QStringLiteral("cwd")].toString(), QStringLiteral("/"));
         // Passing true as the default makes a missing terminal member fail the check instead of
         // silently reading as false.
         EXPECT_FALSE(process[QStringLiteral("terminal")].toBool(true));
         EXPECT_EQ(spec[QStringLiteral("ociVersion")].toString(), QStringLiteral("1.0.2"));
         EXPECT_EQ(spec[QStringLiteral("hostname")].toString(), QStringLiteral("web"));
         EXPECT_EQ(spec[QStringLiteral("root")][QStringLiteral("path")].toString(),
                   fixture.configuration.rootFileSystemPath);
         // The init folder is bound in from the path the bundle was given and must carry the ro
         // option.
         const QJsonObject init = mountAt(spec, QStringLiteral("/.tavolen/init"));
         EXPECT_EQ(init[QStringLiteral("source")].toString(), fixture.initDirectory());
         EXPECT_TRUE(strings(init[QStringLiteral("options")]).contains(QStringLiteral("ro")));
         EXPECT_TRUE(strings(process[QStringLiteral("capabilities")][QStringLiteral("bounding")])
                         .contains(QStringLiteral("CAP_NET_BIND_SERVICE")));
         EXPECT_FALSE(strings(process[QStringLiteral("capabilities")][QStringLiteral("effective")])
                          .contains(QStringLiteral("CAP_SYS_ADMIN")));
         // Only the first rlimit entry is checked, and it must be the open-file limit.
         EXPECT_EQ(process[QStringLiteral("rlimits")][0][QStringLiteral("type")].toString(),
                   QStringLiteral("RLIMIT_NOFILE"));
         EXPECT_TRUE(strings(spec[QStringLiteral("linux")][QStringLiteral("maskedPaths")])
                         .contains(QStringLiteral("/proc/kcore")));
         EXPECT_TRUE(strings(spec[QStringLiteral("linux")][QStringLiteral("readonlyPaths")])
                         .contains(QStringLiteral("/proc/sys")));
     }},
    {"EmptyHostnameAndWorkingDirectoryFallBack",
     [](ContainerConfiguration &configuration) {
         // An empty hostname falls back to the container identifier.
         configuration.hostname.clear();
         configuration.process.workingDirectory = QStringLiteral("/var/www/html");
     },
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         EXPECT_EQ(spec[QStringLiteral("hostname")].toString(), containerId);
         EXPECT_EQ(spec[QStringLiteral("process")][QStringLiteral("cwd")].toString(),
                   QStringLiteral("/var/www/html"));
     }},
    {"LaterEnvironmentEntriesReplaceEarlierOnes",
     [](ContainerConfiguration &configuration) {
         // Later A replaces the earlier A but keeps its position; a value may itself contain "=";
         // an empty value after "=" is kept; and giving PATH here suppresses the default.
         configuration.process.environment = QStringList{QStringLiteral("A=1"),
                                                         QStringLiteral("PATH=/opt/bin"),
                                                         QStringLiteral("A=2=two"),
                                                         QStringLiteral("B=")};
     },
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         EXPECT_EQ(strings(spec[QStringLiteral("process")][QStringLiteral("env")]),
                   (QStringList{QStringLiteral("A=2=two"),
                                QStringLiteral("PATH=/opt/bin"),
                                QStringLiteral("B=")}));
     }},
    {"PathGetsADefault",
     nullptr,
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         // Without PATH in the configuration, the default PATH entry is placed before the
         // configured entries.
         EXPECT_EQ(strings(spec[QStringLiteral("process")][QStringLiteral("env")]),
                   (QStringList{QStringLiteral("PATH=") + OciBundle::defaultPath,
                                QStringLiteral("HOME=/root")}));
     }},
    {"LimitsOnLegacyControllers",
     nullptr,
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         const QJsonObject linuxObject = spec[QStringLiteral("linux")].toObject();
         const QJsonObject resources = linuxObject[QStringLiteral("resources")].toObject();
         EXPECT_EQ(resources[QStringLiteral("memory")][QStringLiteral("limit")].toInteger(),
                   268435456);
         EXPECT_EQ(resources[QStringLiteral("cpu")][QStringLiteral("quota")].toInteger(), 200000);
         EXPECT_EQ(resources[QStringLiteral("cpu")][QStringLiteral("period")].toInteger(), 100000);
         // Under the hybrid hierarchy the cgroup path sits under tavolen/ and no cgroup namespace
         // is requested; the unified case below does get one.
         EXPECT_EQ(linuxObject[QStringLiteral("cgroupsPath")].toString(),
                   QStringLiteral("tavolen/") + containerId);
         EXPECT_TRUE(namespaceOf(spec, QStringLiteral("cgroup")).isEmpty());
     }},
    {"UnifiedWithoutMemoryControllerOmitsTheMemoryLimit",
     nullptr,
     CgroupSupport{CgroupSupport::Version::Unified, false, true},
     [](const QJsonObject &spec, const BundleFixture &) {
         const QJsonObject resources
             = spec[QStringLiteral("linux")][QStringLiteral("resources")].toObject();
         // Memory support off under the unified hierarchy drops the memory member entirely, while
         // the cpu quota stays.
         EXPECT_FALSE(resources.contains(QStringLiteral("memory")));
         EXPECT_EQ(resources[QStringLiteral("cpu")][QStringLiteral("quota")].toInteger(), 200000);
         EXPECT_FALSE(namespaceOf(spec, QStringLiteral("cgroup")).isEmpty());
     }},
    {"NoControllersNoLimits",
     nullptr,
     CgroupSupport{},
     [](const QJsonObject &spec, const BundleFixture &) {
         const QJsonObject resources
             = spec[QStringLiteral("linux")][QStringLiteral("resources")].toObject();
         // With no controller support, only the devices member remains in resources.
         EXPECT_EQ(resources.keys(), QStringList{QStringLiteral("devices")});
     }},
    {"ZeroLimitsMeanNoLimits",
     [](ContainerConfiguration &configuration) {
         // Zero cpus and zero memory mean no limit rather than a zero quota, so again only devices
         // remains.
         configuration.cpus = 0;
         configuration.memoryInBytes = 0;
     },
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         const QJsonObject resources
             = spec[QStringLiteral("linux")][QStringLiteral("resources")].toObject();
         EXPECT_EQ(resources.keys(), QStringList{QStringLiteral("devices")});
     }},
    {"BindMountsFollowTheStandardOnes",
     [](ContainerConfiguration &configuration) {
         configuration.mounts = {
             BindMount{QStringLiteral("/home/u/shop"), QStringLiteral("/var/www/html"), false},
             BindMount{QStringLiteral("/srv/caddy"), QStringLiteral("/data"), true},
         };
     },
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &fixture) {
         const QJsonArray mounts = spec[QStringLiteral("mounts")].toArray();
         QStringList destinations;
         for (const auto &mount : mounts) {
             destinations.append(mount[QStringLiteral("destination")].toString());
         }
         // Standard mounts come first in this fixed order, then the init folder, then the
         // configured bind mounts in the order given.
         EXPECT_EQ(destinations,
                   (QStringList{QStringLiteral("/proc"),
                                QStringLiteral("/dev"),
                                QStringLiteral("/dev/pts"),
                                QStringLiteral("/dev/shm"),
                                QStringLiteral("/dev/mqueue"),
                                QStringLiteral("/sys"),
                                QStringLiteral("/sys/fs/cgroup"),
                                QStringLiteral("/etc/resolv.conf"),
                                QStringLiteral("/etc/hostname"),
                                QStringLiteral("/etc/hosts"),
                                QStringLiteral("/.tavolen/init"),
                                QStringLiteral("/var/www/html"),
                                QStringLiteral("/data")}));
         // /sys is read-only in the default case.
         EXPECT_TRUE(strings(mountAt(spec, QStringLiteral("/sys"))[QStringLiteral("options")])
                         .contains(QStringLiteral("ro")));
         const QJsonObject project = mountAt(spec, QStringLiteral("/var/www/html"));
         EXPECT_EQ(project[QStringLiteral("source")].toString(), QStringLiteral("/home/u/shop"));
         EXPECT_EQ(project[QStringLiteral("type")].toString(), QStringLiteral("bind"));
         // A bind mount with its read-only flag false gets no ro option; the /data mount with true
         // does.
         EXPECT_FALSE(strings(project[QStringLiteral("options")]).contains(QStringLiteral("ro")));
         EXPECT_TRUE(strings(mountAt(spec, QStringLiteral("/data"))[QStringLiteral("options")])
                         .contains(QStringLiteral("ro")));
         // resolv.conf is bound from the container directory passed to specification(), not from
         // the host's own file.
         EXPECT_EQ(
             mountAt(spec, QStringLiteral("/etc/resolv.conf"))[QStringLiteral("source")].toString(),
             fixture.directory() + QStringLiteral("/resolv.conf"));
     }},
    {"JoinsTheGivenNetworkNamespace",
     [](ContainerConfiguration &configuration) {
         // Joining an existing network namespace by path rather than creating one.
         configuration.networkNamespacePath = QStringLiteral("/run/netns/tavolen-1");
     },
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         EXPECT_EQ(namespaceOf(spec, QStringLiteral("network"))[QStringLiteral("path")].toString(),
                   QStringLiteral("/run/netns/tavolen-1"));
         // Joining a network namespace by path still requests new pid, ipc, uts and mount
         // namespaces.
         for (const char *type : {"pid", "ipc", "uts", "mount"}) {
             EXPECT_FALSE(namespaceOf(spec, QString::fromLatin1(type)).isEmpty()) << type;
         }
     }},
    {"WithoutANamespacePathGetsANewNetworkNamespace",
     nullptr,
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         const QJsonObject network = namespaceOf(spec, QStringLiteral("network"));
         EXPECT_FALSE(network.isEmpty());
         // A network namespace without a path tells the runtime to create a new one.
         EXPECT_FALSE(network.contains(QStringLiteral("path")));
     }},
    {"WithoutAnIdMappingRunsWithTheHostsIds",
     nullptr,
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         // Without an idMapping no user namespace or uid mappings appear, and /sys can stay a real
         // sysfs mount.
         EXPECT_TRUE(namespaceOf(spec, QStringLiteral("user")).isEmpty());
         EXPECT_FALSE(
             spec[QStringLiteral("linux")].toObject().contains(QStringLiteral("uidMappings")));
         EXPECT_EQ(mountAt(spec, QStringLiteral("/sys"))[QStringLiteral("type")].toString(),
                   QStringLiteral("sysfs"));
     }},
    {"MapsTheContainersRootToTheUserAndTheRestToTheSubordinateRanges",
     [](ContainerConfiguration &configuration) {
         // Field order as the expected mappings show: host uid 1000, host gid 1001, subordinate
         // uid start 100000, subordinate gid start 200000.
         configuration.idMapping = IdMapping{1000, 1001, 100000, 200000};
         configuration.networkNamespacePath = QStringLiteral("/run/netns/tavolen-1");
     },
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         EXPECT_FALSE(namespaceOf(spec, QStringLiteral("user")).isEmpty());
         const auto mappings = [&spec](const char *name) {
             QList<QList<qint64>> result;
             const QJsonArray entries
                 = spec[QStringLiteral("linux")][QLatin1String(name)].toArray();
             for (const auto &entry : entries) {
                 result.append({entry[QStringLiteral("containerID")].toInteger(),
                                entry[QStringLiteral("hostID")].toInteger(),
                                entry[QStringLiteral("size")].toInteger()});
             }
             return result;
         };
         // Container root maps to the single host user, and container ids 1 to 65535 map onto the
         // subordinate range starting at 100000; groups follow the same pattern with 1001 and
         // 200000.
         EXPECT_EQ(mappings("uidMappings"),
                   (QList<QList<qint64>>{{0, 1000, 1}, {1, 100000, 65535}}));
         EXPECT_EQ(mappings("gidMappings"),
                   (QList<QList<qint64>>{{0, 1001, 1}, {1, 200000, 65535}}));
         // sysfs of a network namespace the user namespace does not own cannot be mounted.
         const QJsonObject sys = mountAt(spec, QStringLiteral("/sys"));
         // A network namespace joined by path is not owned by the new user namespace, so /sys
         // becomes a read-only bind of the host's /sys instead.
         EXPECT_EQ(sys[QStringLiteral("type")].toString(), QStringLiteral("bind"));
         EXPECT_EQ(sys[QStringLiteral("source")].toString(), QStringLiteral("/sys"));
         EXPECT_TRUE(strings(sys[QStringLiteral("options")]).contains(QStringLiteral("ro")));
     }},
    {"InANewNetworkNamespaceTheUserNamespaceMountsItsOwnSysfs",
     [](ContainerConfiguration &configuration) {
         configuration.idMapping = IdMapping{1000, 1000, 100000, 100000};
     },
     allLimits(),
     [](const QJsonObject &spec, const BundleFixture &) {
         // When the network namespace is created along with the user namespace, sysfs can be
         // mounted directly.
         EXPECT_EQ(mountAt(spec, QStringLiteral("/sys"))[QStringLiteral("type")].toString(),
                   QStringLiteral("sysfs"));
     }},
};

// The name member becomes the gtest case name, so each must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases,
                         OciBundleSpecification,
                         ::testing::ValuesIn(specificationCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// Expected uid, gid and additional groups in process.user; additional groups appear in their
// /etc/group order.
struct UserCase
{
    const char *name;
    const char *user;
    qint64 uid;
    qint64 gid;
    QList<qint64> additionalGids;
};

class OciBundleUser : public ::testing::TestWithParam<UserCase>
{};

TEST_P(OciBundleUser, ResolvesAgainstTheContainersDatabases)
{
    BundleFixture fixture;
    fixture.configuration.process.user = QString::fromUtf8(GetParam().user);
    const QJsonObject user
        = fixture.bundle()
              .specification(fixture.directory())[QStringLiteral("process")][QStringLiteral("user")]
              .toObject();
    // A default of -1 makes a missing uid or gid fail the check rather than read as 0.
    EXPECT_EQ(user[QStringLiteral("uid")].toInteger(-1), GetParam().uid);
    EXPECT_EQ(user[QStringLiteral("gid")].toInteger(-1), GetParam().gid);
    EXPECT_EQ(integers(user[QStringLiteral("additionalGids")]), GetParam().additionalGids);
}

// A name resolves through passwd and collects every group that lists it as a member; a number
// known in passwd does the same; an unknown number gets group 0; a group after the colon, by name
// or number, replaces the passwd group and drops the additional groups.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    OciBundleUser,
    ::testing::Values(UserCase{"EmptyIsRoot", "", 0, 0, {}},
                      UserCase{"NameWithMemberships", "app", 1000, 1000, {29, 2000}},
                      UserCase{"NumberOfAKnownUser", "33", 33, 33, {2000}},
                      UserCase{"UnknownNumberGetsGroupZero", "4242", 4242, 0, {}},
                      UserCase{"ExplicitGroupByName", "app:audio", 1000, 29, {}},
                      UserCase{"ExplicitUnknownGroupNumber", "app:3000", 1000, 3000, {}},
                      UserCase{"BothNumbers", "4242:4343", 4242, 4343, {}}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// A configuration edit that must make specification() throw OciBundleError, plus the exact
// description expected.
struct RejectedCase
{
    const char *name;
    std::function<void(ContainerConfiguration &)> configure;
    const char *message;
};

class OciBundleRejects : public ::testing::TestWithParam<RejectedCase>
{};

TEST_P(OciBundleRejects, WithAClearMessage)
{
    BundleFixture fixture;
    GetParam().configure(fixture.configuration);
    // Reaching FAIL means nothing was thrown; an exception of another type escapes the catch, and
    // gtest reports that as a failure too.
    try {
        (void)fixture.bundle().specification(fixture.directory());
        FAIL() << "no error";
    } catch (const OciBundleError &error) {
        EXPECT_EQ(error.description(), QString::fromUtf8(GetParam().message));
    }
}

// Rejections cover an empty argument list, a relative working directory, an environment entry
// without "=", a user or group missing from the container's own databases, and a relative mount
// destination. Each message names the container.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    OciBundleRejects,
    ::testing::Values(
        RejectedCase{"NoCommand",
                     [](ContainerConfiguration &c) { c.process.arguments.clear(); },
                     "Container tavolen-0f8e-https has no command to run."},
        RejectedCase{"RelativeWorkingDirectory",
                     [](ContainerConfiguration &c) { c.process.workingDirectory = "app"; },
                     "The working directory app of container tavolen-0f8e-https is not an "
                     "absolute path."},
        RejectedCase{"EnvironmentEntryWithoutValue",
                     [](ContainerConfiguration &c) { c.process.environment = {"DEBUG"}; },
                     "The environment entry \"DEBUG\" of container tavolen-0f8e-https is not "
                     "NAME=value."},
        RejectedCase{"UnknownUser",
                     [](ContainerConfiguration &c) { c.process.user = "nginx"; },
                     "User nginx of container tavolen-0f8e-https was not found in its "
                     "/etc/passwd."},
        RejectedCase{"UnknownGroup",
                     [](ContainerConfiguration &c) { c.process.user = "app:nginx"; },
                     "Group nginx of container tavolen-0f8e-https was not found in its "
                     "/etc/group."},
        RejectedCase{"RelativeMountDestination",
                     [](ContainerConfiguration &c) {
                         // The source is absolute but the destination is not, and one relative
                         // path is enough to be rejected.
                         c.mounts = {BindMount{"/srv", "data"}};
                     },
                     "The mount of /srv at data in container tavolen-0f8e-https needs absolute "
                     "paths."}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(OciBundle, RejectsAnIdentifierThatIsNoName)
{
    BundleFixture fixture;
    // Construction accepts this identifier; the error is raised only once specification() is
    // called.
    const OciBundle bundle(
        QStringLiteral("../escape"), fixture.configuration, fixture.initDirectory(), allLimits());
    EXPECT_THROW((void)bundle.specification(fixture.directory()), OciBundleError);
}

TEST(OciBundle, LinksInTheRootFileSystemResolveInsideIt)
{
    // An image whose /etc/passwd links to a host path must not make the host's file count.
    BundleFixture fixture;
    const QString outside = fixture.folder.write(QStringLiteral("outside/passwd"),
                                                 "intruder:x:4242:4242::/:/bin/sh\n");
    const QString passwd = fixture.folder.filePath(QStringLiteral("rootfs/etc/passwd"));
    // Replaces the container's passwd with a link whose absolute target lies outside the root file
    // system.
    QFile::remove(passwd);
    // ASSERT because the rest of the test depends on the link existing.
    ASSERT_TRUE(QFile::link(outside, passwd));
    fixture.configuration.process.user = QStringLiteral("intruder");
    // The link is not followed to the host file, so intruder is unknown and the lookup throws.
    EXPECT_THROW((void)fixture.bundle().specification(fixture.directory()), OciBundleError);

    // The same link target inside the root file system is followed there.
    fixture.folder.write(QStringLiteral("rootfs") + outside, "intruder:x:77:78::/:/bin/sh\n");
    // Now that the link's target also exists under rootfs, the lookup finds uid 77 and gid 78
    // there, so the link was resolved relative to the root file system.
    const QJsonObject user
        = fixture.bundle()
              .specification(fixture.directory())[QStringLiteral("process")][QStringLiteral("user")]
              .toObject();
    EXPECT_EQ(user[QStringLiteral("uid")].toInteger(), 77);
    EXPECT_EQ(user[QStringLiteral("gid")].toInteger(), 78);
}

TEST(OciBundle, WritesConfigAndTheFilesItBindsIn)
{
    BundleFixture fixture;
    // resolvConf is written byte for byte; ipv4Address adds a hosts line mapping that address to
    // the hostname, tab separated.
    fixture.configuration.resolvConf = "nameserver 10.88.0.1\n";
    fixture.configuration.ipv4Address = QStringLiteral("10.88.0.7");
    fixture.bundle().write(fixture.directory());

    const QJsonObject written
        = QJsonDocument::fromJson(
              core::readFile(fixture.directory() + QStringLiteral("/config.json")))
              .object();
    // The written config.json must parse back to exactly what specification() returns for the same
    // directory.
    EXPECT_EQ(written, fixture.bundle().specification(fixture.directory()));
    // The hostname file holds the hostname followed by a newline.
    EXPECT_EQ(core::readFile(fixture.directory() + QStringLiteral("/hostname")),
              QByteArray("web\n"));
    EXPECT_EQ(core::readFile(fixture.directory() + QStringLiteral("/resolv.conf")),
              QByteArray("nameserver 10.88.0.1\n"));
    const QByteArray hosts = core::readFile(fixture.directory() + QStringLiteral("/hosts"));
    // The hosts file always carries the loopback entry alongside the container's own address.
    EXPECT_TRUE(hosts.contains("127.0.0.1\tlocalhost\n"));
    EXPECT_TRUE(hosts.contains("10.88.0.7\tweb\n"));
}

TEST(OciBundle, WritingAgainReplacesOnlyWhatDiffers)
{
    BundleFixture fixture;
    fixture.bundle().write(fixture.directory());
    // Inode numbers reveal whether a file was replaced; lstat inspects a link itself rather than
    // its target.
    const auto inode = [&](const char *name) {
        struct stat info
        {};
        ::lstat(QFile::encodeName(fixture.directory() + u'/' + QLatin1String(name)).constData(),
                &info);
        return info.st_ino;
    };
    const auto config = inode("config.json");
    const auto hosts = inode("hosts");

    // A container created again leaves its files alone; one that changed its /etc/hosts gets it
    // back, and a link put in a file's place is replaced, not followed.
    fixture.bundle().write(fixture.directory());
    // An unchanged rewrite keeps the same inodes, so identical files are left in place rather than
    // written anew.
    EXPECT_EQ(inode("config.json"), config);
    EXPECT_EQ(inode("hosts"), hosts);
    fixture.folder.write(QStringLiteral("container/hosts"), "changed inside\n");
    const QString elsewhere = fixture.folder.write(QStringLiteral("elsewhere"), "web\n");
    QFile::remove(fixture.directory() + QStringLiteral("/hostname"));
    QFile::link(elsewhere, fixture.directory() + QStringLiteral("/hostname"));
    fixture.bundle().write(fixture.directory());
    // The hosts file that was changed inside is restored to exactly hostsFile().
    EXPECT_EQ(core::readFile(fixture.directory() + QStringLiteral("/hosts")),
              fixture.bundle().hostsFile());
    // The link at hostname is replaced by a regular file, and its target keeps its old content, so
    // the write did not go through the link.
    EXPECT_FALSE(QFileInfo(fixture.directory() + QStringLiteral("/hostname")).isSymLink());
    EXPECT_EQ(core::readFile(elsewhere), QByteArray("web\n"));
    // config.json still has its original inode even though other files in the directory were
    // rewritten.
    EXPECT_EQ(inode("config.json"), config);
}

TEST(OciBundle, WriteNeedsTheRootFileSystemAndTini)
{
    BundleFixture fixture;
    // Without the init program, write() throws.
    QFile::remove(fixture.initDirectory() + QStringLiteral("/tini"));
    EXPECT_THROW(fixture.bundle().write(fixture.directory()), OciBundleError);
    fixture.folder.write(QStringLiteral("init/tini"), "stand-in");
    // A missing root file system also makes write() throw; after both failed writes no config.json
    // exists.
    fixture.configuration.rootFileSystemPath = fixture.folder.filePath(QStringLiteral("missing"));
    EXPECT_THROW(fixture.bundle().write(fixture.directory()), OciBundleError);
    EXPECT_FALSE(QFileInfo::exists(fixture.directory() + QStringLiteral("/config.json")));
}

} // namespace

} // namespace tavolen::containers
