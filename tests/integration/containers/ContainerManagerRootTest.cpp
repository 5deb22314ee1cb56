#include "containers/AddressLeases.h"
#include "containers/BridgeNetwork.h"
#include "containers/ContainerError.h"
#include "containers/ContainerManager.h"
#include "containers/ContainerNetworkNames.h"
#include "containers/FileClone.h"
#include "containers/LayerUnpacker.h"
#include "containers/LoopMount.h"
#include "containers/NetworkCommand.h"
#include "containers/RegistryClient.h"
#include "containers/RootFilesystem.h"
#include "containers/RuntimeResourceInstaller.h"
#include "containers/SubordinateIds.h"
#include "core/CommandRunner.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/FreeSpace.h"
#include "core/FreeSpaceLedger.h"
#include "core/ImageReference.h"
#include "core/OwnMountNamespace.h"

#include "support/AclValue.h"
#include "support/AttachedFileSystem.h"
#include "support/BusyboxRootfs.h"
#include "support/CaseName.h"
#include "support/HostProbes.h"
#include "support/LocalRegistry.h"
#include "support/NetworkNamespace.h"
#include "support/OciLayout.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"
#include "support/TestImages.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <grp.h>
#include <linux/loop.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <linux/types.h>
#include <net/if.h>
#include <optional>
#include <ostream>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tavolen::containers {

namespace {

using namespace std::chrono_literals;
using testing::processGone;
using testing::runSync;
using testing::waitForFileToContain;

// The user the runtime directory belongs to in these tests.
constexpr uid_t userId = 65534;
constexpr gid_t groupId = 65534;
constexpr quint64 mebibyte = quint64{1024} * 1024;

// Runs `act` in a child that has joined the mount namespace the test started in, where the
// programs run as the user look. Whether it returned 0.
bool inHostNamespace(const std::function<int()> &act)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::setns(core::hostMountNamespace(), CLONE_NEWNS) == 0 && act() == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
           && WEXITSTATUS(status) == 0;
}

// Mounts what is mounted at `path` here at the same path where the programs run as the user
// look too; the holder undoes it.
std::shared_ptr<void> shownToTheUsersPrograms(const QByteArray &path)
{
    if (core::hostMountNamespace() < 0) {
        return {};
    }
    const core::FileDescriptor tree(
        ::open_tree(AT_FDCWD, path.constData(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    EXPECT_TRUE(tree.valid()) << std::strerror(errno);
    const int from = tree.get();
    EXPECT_TRUE(inHostNamespace([from, &path] {
        return ::move_mount(from, "", AT_FDCWD, path.constData(), MOVE_MOUNT_F_EMPTY_PATH);
    }));
    return {nullptr, [path](void *) {
                (void)inHostNamespace([&path] { return ::umount2(path.constData(), MNT_DETACH); });
            }};
}

// One GET from the host's side of the bridge.
QByteArray httpGet(const QHostAddress &address, const QByteArray &path = "/index.html")
{
    return testing::httpGet(address, 80, path);
}

QStringList notTheUsers(const QString &folder)
{
    return testing::entriesNotOwnedBy(folder, userId, groupId);
}

struct stat statusOf(const QString &path)
{
    struct stat info
    {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

// The first subordinate id of the test's user in the subordinate id file at `path`.
quint32 firstSubordinateIn(const QString &path)
{
    return core::readFile(path).trimmed().split(':').value(1).toUInt();
}

using testing::aclValue;
using AclEntries = std::vector<testing::AclEntry>;

AclEntries accessAclOf(const QString &path)
{
    return testing::aclOf(path, "system.posix_acl_access");
}

void makeUsers(const QString &path)
{
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), userId, groupId), 0);
}

// Runs real containers through the manager: the runtime resources installed into a runtime
// directory that belongs to an ordinary user, an image built here and served by Debian's
// registry, the bridge and the containers' traffic inside a network namespace of the test's own.
class ContainerManagerRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "running containers needs root";
        }
        ASSERT_TRUE(testing::BusyboxRootfs::available()) << "busybox-static is needed";
        m_namespace.emplace();
        // The user reaches the folders shared into containers through this one.
        ASSERT_EQ(::chmod(QFile::encodeName(m_folder.path()).constData(), 0755), 0);

        m_runtime = m_folder.filePath(QStringLiteral("Runtime"));
        makeUsers(m_runtime);
        runSync(RuntimeResourceInstaller(std::make_shared<core::CommandRunner>(),
                                         m_runtime,
                                         RuntimeResourceInstaller::systemSources())
                    .install(),
                120s);

        m_registry.emplace();
        m_registry->start();
        m_registry->push(
            testing::TestImages::web(m_folder.filePath(QStringLiteral("images"))).folder,
            QStringLiteral("tests/web:1"));
        m_webImage = core::ImageReference::onRegistry(
                         m_registry->host(), QStringLiteral("tests/web"), QStringLiteral("1"))
                         .toString();
        m_manager = makeManager();
    }

    void TearDown() override
    {
        if (m_manager) {
            for (const QString &id : std::as_const(m_ids)) {
                try {
                    runSync(m_manager->deleteContainer(id), 60s);
                } catch (const ContainerError &error) {
                    EXPECT_EQ(error.reason(), ContainerError::Reason::NotFound) << error.what();
                } catch (const std::exception &error) {
                    ADD_FAILURE() << "tear down of " << id.toStdString() << ": " << error.what();
                }
            }
            try {
                runSync(m_manager->network().tearDown());
            } catch (const std::exception &error) {
                ADD_FAILURE() << error.what();
            }
        }
        m_manager.reset();
        m_registry.reset();
    }

    [[nodiscard]] ContainerManager::Options options() const
    {
        ContainerManager::Options made{
            m_runtime,
            {}, // the system's runc
            {},
            QStringLiteral(TAVOLEN_IMAGE_EXPORT_PROGRAM),
            m_folder.filePath(QStringLiteral("state")),
            {},
            std::nullopt,
            std::make_shared<core::CommandRunner>(),
            {},
            userId,
            m_folder.filePath(QStringLiteral("subuid")),
            m_folder.filePath(QStringLiteral("subgid")),
            std::chrono::minutes(2),
        };
        made.trustedFileSystem = trusted();
        made.persistentStateDirectory = persistentState();
        return made;
    }

    [[nodiscard]] QString persistentState() const
    {
        return m_folder.filePath(QStringLiteral("network-state"));
    }

    // The file system of the test's folder, which holds the runtime directory.
    [[nodiscard]] core::TrustedFileSystem trusted() const
    {
        return core::TrustedFileSystem::ofOwnFolder(m_folder.path());
    }

    // The limits of the programs run as the user, for a test that sees one enforced; the
    // service's own otherwise.
    struct UserProgramLimits
    {
        std::chrono::milliseconds idle;
        std::chrono::milliseconds time;
    };

    // `imageExportProgram` empty: the real one.
    [[nodiscard]] std::unique_ptr<ContainerManager>
    makeManager(const QString &imageExportProgram = {},
                std::optional<quint64> keptFreeBytes = std::nullopt,
                std::function<void(const QString &)> giveWay = {},
                std::optional<UserProgramLimits> limits = std::nullopt) const
    {
        ImageStore images(
            m_runtime + QStringLiteral("/images"),
            ContentStore(m_runtime + QStringLiteral("/content"),
                         std::make_shared<core::FreeSpaceLedger>(
                             keptFreeBytes.value_or(core::FreeSpace::defaultKeptBytes))));
        ContainerManager::Options made = options();
        made.giveWay = std::move(giveWay);
        if (!imageExportProgram.isEmpty()) {
            made.imageExportProgram = imageExportProgram;
        }
        if (limits) {
            made.userProgramIdleLimit = limits->idle;
            made.userProgramTimeLimit = limits->time;
        }
        return runSync(ContainerManager::make(made, images), 60s);
    }

    // The container `id`'s root file system as an earlier installation left it: the user's.
    QString giveToUser(const QString &id) const
    {
        const QString image = m_manager->containerDirectory(id) + QStringLiteral("/rootfs.ext4");
        EXPECT_EQ(::chown(QFile::encodeName(image).constData(), userId, groupId), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(image).constData(), 0644), 0);
        return image;
    }

    // A container `id` of the test image on the bridge, created and started.
    [[nodiscard]] std::unique_ptr<LinuxContainer> startWebContainer(const QString &id) const
    {
        std::unique_ptr<LinuxContainer> container
            = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, true, {}), 120s);
        runSync(container->create());
        runSync(container->start());
        return container;
    }

    // An identifier of this process (namespaces live under /run/netns, which all tests share),
    // deleted at tear down.
    QString newId(const char *name)
    {
        QString id = QStringLiteral("tvl-%1-%2").arg(::getpid()).arg(QLatin1String(name));
        m_ids.append(id);
        return id;
    }

    [[nodiscard]] QString rootMountPoint(const QString &id) const
    {
        return m_folder.filePath(QStringLiteral("state/rootfs/") + id);
    }

    // The containers' folder on a small ext4 of its own, which keeps 5% of its blocks for root,
    // and the manager made again over it, keeping `kept` free beyond them.
    // Another `type` of file system, made with mke2fs's `options` besides, takes the place of
    // that ext4.
    std::unique_ptr<testing::AttachedFileSystem> containersOnASmallFileSystem(
        quint64 kept, const QString &type = QStringLiteral("ext4"), const QStringList &options = {})
    {
        const QString containers = m_runtime + QStringLiteral("/images/containers");
        auto small = std::make_unique<testing::AttachedFileSystem>(
            m_folder.filePath(QStringLiteral("small.img")),
            containers,
            128 * qint64(mebibyte),
            type,
            options);
        if (!small->failure().isEmpty()) {
            return small;
        }
        EXPECT_EQ(::chown(QFile::encodeName(containers).constData(), userId, groupId), 0);
        m_manager.reset();
        m_manager = managerOnTheSmallFileSystem(kept);
        return small;
    }

    // A manager whose containers lie on that small file system, keeping `kept` free; with
    // `imageExportProgram`, that one reads images out.
    [[nodiscard]] std::unique_ptr<ContainerManager>
    managerOnTheSmallFileSystem(quint64 kept, const QString &imageExportProgram = {}) const
    {
        const QString containers = m_runtime + QStringLiteral("/images/containers");
        ContainerManager::Options made = this->options();
        if (!imageExportProgram.isEmpty()) {
            made.imageExportProgram = imageExportProgram;
        }
        // Images on the small file system are the service's own: its lost+found is root's.
        made.trustedFileSystem
            = core::TrustedFileSystem::ofOwnFolder(containers + QStringLiteral("/lost+found"));
        return runSync(ContainerManager::make(
                           made,
                           ImageStore(m_runtime + QStringLiteral("/images"),
                                      ContentStore(m_runtime + QStringLiteral("/content"),
                                                   std::make_shared<core::FreeSpaceLedger>(kept)))),
                       60s);
    }

    // What users other than root may use of the containers' folder's file system, and what is
    // free there with the blocks kept for root.
    [[nodiscard]] std::pair<quint64, quint64> containersSpace() const
    {
        struct statvfs measured
        {};
        EXPECT_EQ(
            ::statvfs(
                QFile::encodeName(m_runtime + QStringLiteral("/images/containers")).constData(),
                &measured),
            0);
        return std::pair{quint64{measured.f_bavail} * measured.f_frsize,
                         quint64{measured.f_bfree} * measured.f_frsize};
    }

    // That `act` is refused for want of space, saying `says`.
    static void expectNoSpace(const std::function<void()> &act, const QString &says)
    {
        try {
            act();
            ADD_FAILURE() << "not refused";
        } catch (const ContainerError &error) {
            EXPECT_EQ(error.reason(), ContainerError::Reason::NoSpace) << error.what();
            EXPECT_TRUE(error.description().contains(says)) << error.what();
        } catch (const core::NoSpaceError &error) {
            EXPECT_TRUE(error.description().contains(says)) << error.what();
        }
    }

    // That container `id` of `size` is not made in the containers' folder: refused for what it
    // needs there, saying `says` besides, and nothing of it left, not even its lease.
    void expectNotMade(const QString &id, quint64 size, const QString &says) const
    {
        const QString containers = m_runtime + QStringLiteral("/images/containers");
        const QStringList before
            = QDir(containers).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const auto make
            = [&] { runSync(m_manager->createContainer(id, m_webImage, size, true, {}), 120s); };
        expectNoSpace(make,
                      QStringLiteral("The root file system %1/rootfs.ext4 of container %2 needs %3 "
                                     "on the file system of %4, which has ")
                          .arg(m_manager->containerDirectory(id),
                               id,
                               core::FreeSpace::sizeText(size),
                               containers));
        expectNoSpace(make, says);
        EXPECT_EQ(
            QDir(containers).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            before);
        EXPECT_EQ(AddressLeases(persistentState(), m_runtime, m_manager->subnet()).leaseOf(id),
                  std::nullopt);
    }

    [[nodiscard]] qint64 pidOf(const QString &id) const
    {
        QByteArray state;
        testing::runProgram(QStringLiteral("runc"),
                            {QStringLiteral("--root"),
                             m_folder.filePath(QStringLiteral("state/runc")),
                             QStringLiteral("state"),
                             id},
                            &state);
        return QJsonDocument::fromJson(state).object()[QStringLiteral("pid")].toInteger();
    }

    // What a stopped container must have let go of.
    // What the image of container `id` holds on disk.
    [[nodiscard]] quint64 heldBytes(const QString &id) const
    {
        return quint64(statusOf(m_manager->containerDirectory(id) + "/rootfs.ext4").st_blocks)
               * 512;
    }

    // What a container whose start failed, or that stopped, let go. With `heldAtRest`, what its
    // image held before the start: the room the start took is given back, give or take what the
    // file system wrote of its own (its journal, say).
    void expectReleased(const QString &id, std::optional<quint64> heldAtRest = std::nullopt) const
    {
        if (heldAtRest) {
            EXPECT_LT(heldBytes(id), *heldAtRest + 4 * mebibyte);
        }
        const ContainerNetworkNames names = ContainerNetworkNames::of(id);
        EXPECT_FALSE(LoopMount::isMountPoint(rootMountPoint(id)));
        EXPECT_FALSE(QFileInfo::exists(names.namespacePath));
        EXPECT_EQ(::if_nametoindex(names.hostInterface.toLatin1().constData()), 0U);
        EXPECT_FALSE(QFileInfo::exists(m_folder.filePath(QStringLiteral("state/runc/") + id)));
        EXPECT_TRUE(
            LoopMount::loopDevicesOf(m_manager->containerDirectory(id) + "/rootfs.ext4").isEmpty());
    }

    // What a deleted container must have left.
    void expectNothingLeft(const QString &id, qint64 pid) const
    {
        expectReleased(id);
        EXPECT_FALSE(QFileInfo::exists(m_manager->containerDirectory(id)));
        EXPECT_FALSE(QFileInfo::exists(rootMountPoint(id)));
        EXPECT_EQ(AddressLeases(persistentState(), m_runtime, m_manager->subnet()).leaseOf(id),
                  std::nullopt);
        if (pid > 0) {
            EXPECT_TRUE(testing::pollUntil([pid] { return processGone(pid); }));
        }
    }

    std::optional<testing::NetworkNamespace> m_namespace;
    testing::TemporaryFolder m_folder;
    std::optional<testing::LocalRegistry> m_registry;
    std::unique_ptr<ContainerManager> m_manager;
    QString m_runtime;
    QString m_webImage;
    QStringList m_ids;
};

TEST_F(ContainerManagerRootTest, RunsAWebServerStopsStartsAgainAndLeavesNothingBehind)
{
    const Image pulled
        = runSync(m_manager->imageStore().lookup(core::ImageReference::parse(m_webImage), true));
    const QString project = m_folder.filePath(QStringLiteral("project"));
    makeUsers(project);
    // The user's own page; what the container writes beside it is the user's too.
    const QString page
        = m_folder.write(QStringLiteral("project/index.html"), "Served from the project folder\n");
    ASSERT_EQ(::chown(QFile::encodeName(page).constData(), userId, groupId), 0);
    const QString id = newId("web");
    const MacAddress mac = *MacAddress::parse(u"66:2d:76:e2:85:a9");
    const auto configure = [&](LinuxContainer::Configuration &configuration) {
        configuration.process.environment.append(QStringLiteral("GREETING=hello"));
        configuration.process.environment.append(QStringLiteral("DOCROOT=/srv/project"));
        configuration.cpus = 1;
        configuration.memoryInBytes = 64 * mebibyte;
        configuration.interfaces.first().macAddress = mac;
        configuration.mounts.append(BindMount{project, QStringLiteral("/srv/project"), false});
    };

    std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 48 * mebibyte, true, configure), 120s);
    const QString directory = m_manager->containerDirectory(id);
    const QString rootfs = directory + QStringLiteral("/rootfs.ext4");
    EXPECT_EQ(container->rootFileSystemFile(), rootfs);
    EXPECT_EQ(QFileInfo(rootfs).size(), qint64(48 * mebibyte));
    EXPECT_EQ(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("rootfs.ext4")});

    // Filled from the image, then changed by the step.
    const LinuxContainer::Configuration &configuration = container->configuration();
    EXPECT_EQ(configuration.process.arguments,
              (QStringList{QStringLiteral("/bin/sh"), QStringLiteral("/usr/local/bin/serve")}));
    EXPECT_EQ(
        configuration.process.environment,
        (pulled.configuration.env
         + QStringList{QStringLiteral("GREETING=hello"), QStringLiteral("DOCROOT=/srv/project")}));
    EXPECT_EQ(configuration.process.workingDirectory, QStringLiteral("/www"));
    EXPECT_EQ(configuration.process.user, QString());
    EXPECT_EQ(configuration.hostname, id);
    ASSERT_EQ(configuration.interfaces.size(), 1);
    const QHostAddress address = configuration.interfaces.first().ipv4Address;
    EXPECT_TRUE(m_manager->subnet().isContainerAddress(address))
        << address.toString().toStdString();
    EXPECT_EQ(configuration.interfaces.first().ipv4Gateway, m_manager->subnet().gateway());
    EXPECT_EQ(configuration.interfaces.first().prefixLength, 24);
    EXPECT_EQ(m_manager->network().bridgeName(), QStringLiteral("tavolen65534"));
    EXPECT_FALSE(LoopMount::isMountPoint(rootMountPoint(id)));

    runSync(container->create());
    EXPECT_TRUE(LoopMount::isMountPoint(rootMountPoint(id)));
    // What runc reads as root is root's alone: the bundle lies in the state folder, not in the
    // container folder the user can change.
    EXPECT_FALSE(QFileInfo::exists(directory + QStringLiteral("/config.json")));
    const QString bundle = m_folder.filePath(QStringLiteral("state/bundles/") + id);
    struct stat bundleStatus
    {};
    ASSERT_EQ(::lstat(QFile::encodeName(bundle).constData(), &bundleStatus), 0);
    EXPECT_EQ(bundleStatus.st_uid, 0U);
    EXPECT_EQ(bundleStatus.st_mode & 07777, 0700U);
    EXPECT_TRUE(QFileInfo::exists(bundle + QStringLiteral("/config.json")));
    runSync(container->start());
    EXPECT_TRUE(httpGet(address).contains("Served from the project folder"));
    EXPECT_TRUE(waitForFileToContain(container->bootLogPath(),
                                     "hello: boot 1 of " + id.toUtf8() + " in /www\n"));
    const QByteArray link = runSync(runNetworkCommand(std::make_shared<core::CommandRunner>(),
                                                      QStringLiteral("ip"),
                                                      {QStringLiteral("-netns"),
                                                       id,
                                                       QStringLiteral("link"),
                                                       QStringLiteral("show"),
                                                       QStringLiteral("eth0")}));
    EXPECT_TRUE(link.contains("link/ether 66:2d:76:e2:85:a9")) << link.toStdString();
    // Everything under the runtime directory is the user's, the boot log included, but for the
    // image, which root keeps for itself; the service's mounts have no device nodes, and the
    // init file system honours no set-id bits either.
    EXPECT_EQ(notTheUsers(m_runtime), QStringList());
    const struct stat imageStatus = statusOf(container->rootFileSystemFile());
    EXPECT_EQ(imageStatus.st_uid, 0U);
    EXPECT_EQ(imageStatus.st_mode & 07777, 0600U);
    struct statvfs mounted
    {};
    ASSERT_EQ(::statvfs(QFile::encodeName(rootMountPoint(id)).constData(), &mounted), 0);
    EXPECT_EQ(mounted.f_flag & (ST_NODEV | ST_NOSUID | ST_RDONLY), ST_NODEV);
    ASSERT_EQ(
        ::statvfs(QFile::encodeName(m_folder.filePath(QStringLiteral("state/init"))).constData(),
                  &mounted),
        0);
    EXPECT_EQ(mounted.f_flag & (ST_NODEV | ST_NOSUID | ST_RDONLY),
              ST_NODEV | ST_NOSUID | ST_RDONLY);
    // The installed init file system is the user's file: never the one mounted.
    EXPECT_TRUE(
        LoopMount::loopDevicesOf(m_runtime + QStringLiteral("/initfs/initfs.ext4")).isEmpty());
    const qint64 pid = pidOf(id);
    ASSERT_GT(pid, 0);

    // The engine's stop: SIGTERM (honoured through tini), the wait, then the forced stop.
    runSync(container->signal(SIGTERM));
    runSync(container->wait(testing::generousDeadline));
    runSync(container->stop());
    expectReleased(id);
    EXPECT_TRUE(testing::pollUntil([pid] { return processGone(pid); }));
    EXPECT_EQ(notTheUsers(project), QStringList());
    EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/started")));
    // The stopped container's file can be cloned into a template.
    runSync(FileClone::clone(rootfs, m_folder.filePath(QStringLiteral("template.ext4"))));

    // Started again by the same object, with the same address and root file system.
    runSync(container->create());
    runSync(container->start());
    EXPECT_EQ(container->configuration().interfaces.first().ipv4Address, address);
    EXPECT_TRUE(httpGet(address).contains("Served from the project folder"));
    EXPECT_TRUE(waitForFileToContain(container->bootLogPath(), "hello: boot 2 of "));
    runSync(container->stop());
    expectReleased(id);

    // And by a new object over the existing rootfs.ext4, as after a restart of the service.
    container.reset();
    const Image image = m_manager->imageStore().get(core::ImageReference::parse(m_webImage));
    container = runSync(m_manager->createContainer(id, image, rootfs, true, configure));
    EXPECT_EQ(container->configuration().interfaces.first().ipv4Address, address);
    runSync(container->create());
    runSync(container->start());
    EXPECT_TRUE(httpGet(address).contains("Served from the project folder"));
    EXPECT_TRUE(waitForFileToContain(container->bootLogPath(), "hello: boot 3 of "));
    const qint64 lastPid = pidOf(id);
    runSync(container->signal(SIGTERM));
    runSync(container->wait(testing::generousDeadline));
    runSync(container->stop());

    runSync(m_manager->deleteContainer(id));
    expectNothingLeft(id, lastPid);
    try {
        runSync(m_manager->deleteContainer(id));
        ADD_FAILURE() << "deleted a container that does not exist";
    } catch (const ContainerError &error) {
        EXPECT_EQ(error.reason(), ContainerError::Reason::NotFound);
    }
}

TEST_F(ContainerManagerRootTest, CleansUpWhatAnEarlierServiceProcessLeftRunning)
{
    const QString id = newId("orphan");
    std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, true, {}), 120s);
    const QString rootfs = container->rootFileSystemFile();
    const QHostAddress address = container->configuration().interfaces.first().ipv4Address;
    runSync(container->create());
    runSync(container->start());
    ASSERT_TRUE(httpGet(address).contains("Tavolen test page"));
    const qint64 orphan = pidOf(id);

    // The service ends without stopping anything; a new one takes the container over: it
    // knows its address and can stop it.
    container.reset();
    m_manager.reset();
    m_manager = makeManager();
    std::vector<std::unique_ptr<LinuxContainer>> running = runSync(m_manager->runningContainers());
    ASSERT_EQ(running.size(), 1U);
    EXPECT_EQ(running.front()->id(), id);
    EXPECT_EQ(running.front()->configuration().interfaces.value(0).ipv4Address, address);
    EXPECT_EQ(running.front()->exitStatus(), std::nullopt);
    runSync(running.front()->stop());
    EXPECT_TRUE(testing::pollUntil([orphan] { return processGone(orphan); }));
    expectReleased(id);
    EXPECT_TRUE(runSync(m_manager->runningContainers()).empty());
    running.clear();

    const Image image = m_manager->imageStore().get(core::ImageReference::parse(m_webImage));
    container = runSync(m_manager->createContainer(id, image, rootfs, true, {}));
    EXPECT_EQ(container->configuration().interfaces.first().ipv4Address, address);
    runSync(container->create());
    runSync(container->start());
    EXPECT_TRUE(httpGet(address).contains("Tavolen test page"));
    const qint64 second = pidOf(id);

    // Left running again: deleting the container removes what runs of it.
    container.reset();
    m_manager.reset();
    m_manager = makeManager();
    runSync(m_manager->deleteContainer(id));
    expectNothingLeft(id, second);
}

// The host gains a route over the bridge's network (as a VPN or a new Wi-Fi network brings one)
// while a container runs on it: the host's route takes the network's traffic at once, and the
// manager's owner is told, with the route named; the container's next start is on another of the
// service's networks, and the host's route stays.
TEST_F(ContainerManagerRootTest, ARouteOverTheNetworkWhileAContainerRunsTakesItsTrafficAtOnce)
{
    QStringList reasons;
    m_manager.reset();
    m_manager = makeManager(
        {}, std::nullopt, [&reasons](const QString &reason) { reasons.append(reason); });
    const std::unique_ptr<LinuxContainer> container = startWebContainer(newId("web"));
    const QHostAddress address = container->configuration().interfaces.first().ipv4Address;
    ASSERT_TRUE(httpGet(address).contains("Tavolen test page"));
    const Ipv4Subnet first = m_manager->subnet();
    const QString over = Ipv4Subnet(first.base(), 16).toString();
    const QString uplink = QString::fromLatin1(testing::uplinkName);
    ASSERT_TRUE(testing::addUplink());
    // A route beside the network is none of its business.
    ASSERT_TRUE(testing::addRouteViaUplink(QStringLiteral("10.99.0.0/16")));
    ASSERT_TRUE(testing::addRouteViaUplink(over));

    EXPECT_TRUE(testing::runEventsUntil([&] { return testing::routedThrough(address) == uplink; }));
    ASSERT_TRUE(testing::runEventsUntil([&] { return !reasons.isEmpty(); }));
    EXPECT_EQ(reasons.size(), 1) << reasons.join(u'\n').toStdString();
    EXPECT_TRUE(
        reasons.first().contains(QStringLiteral("route %1 via 192.0.2.2 dev %2").arg(over, uplink)))
        << reasons.first().toStdString();

    // As the owner stops it; its next start leases an address of a free network.
    runSync(container->stop());
    runSync(container->create());
    runSync(container->start());
    const Ipv4Subnet second = m_manager->subnet();
    const QHostAddress moved = container->configuration().interfaces.first().ipv4Address;
    EXPECT_FALSE(second.overlaps(*Ipv4Subnet::parse(over))) << second.toString().toStdString();
    EXPECT_TRUE(second.isContainerAddress(moved)) << moved.toString().toStdString();
    EXPECT_TRUE(httpGet(moved).contains("Tavolen test page"));
    EXPECT_EQ(AddressLeases::recordedSubnet(persistentState()), second);
    EXPECT_EQ(testing::routedThrough(address), uplink);
}

// A route over the bridge's network that comes between two starts of a container, with nothing
// on the network: the second start is on another of the service's networks, and the route stays.
TEST_F(ContainerManagerRootTest, ARouteOverTheNetworkBetweenTwoStartsMovesTheSecondAway)
{
    const std::unique_ptr<LinuxContainer> container = startWebContainer(newId("web"));
    const QHostAddress address = container->configuration().interfaces.first().ipv4Address;
    const Ipv4Subnet first = m_manager->subnet();
    runSync(container->stop());
    const QString over = Ipv4Subnet(first.base(), 16).toString();
    ASSERT_TRUE(testing::addUplink());
    ASSERT_TRUE(testing::addRouteViaUplink(over));

    runSync(container->create());
    runSync(container->start());

    const QHostAddress moved = container->configuration().interfaces.first().ipv4Address;
    EXPECT_FALSE(m_manager->subnet().overlaps(*Ipv4Subnet::parse(over)))
        << m_manager->subnet().toString().toStdString();
    EXPECT_TRUE(m_manager->subnet().isContainerAddress(moved)) << moved.toString().toStdString();
    EXPECT_TRUE(httpGet(moved).contains("Tavolen test page"));
    EXPECT_EQ(testing::routedThrough(address), QString::fromLatin1(testing::uplinkName));
}

// A container's first process runs as the user (the container's root) and comes back to the
// service, as subreaper, as what a program run as the user leaves behind would: the end of such
// a run leaves it running, and its exit to the container.
TEST_F(ContainerManagerRootTest, ARunningContainerOutlivesTheEndOfAProgramRunAsTheUser)
{
    const QString id = newId("running");
    std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, true, {}), 120s);
    const QHostAddress address = container->configuration().interfaces.first().ipv4Address;
    runSync(container->create());
    runSync(container->start());
    const qint64 first = pidOf(id);
    ASSERT_GT(first, 0);
    const QByteArray status = core::readFile(QStringLiteral("/proc/%1/status").arg(first));
    ASSERT_TRUE(status.contains("\nUid:\t" + QByteArray::number(userId) + '\t'))
        << status.constData();
    ASSERT_TRUE(status.contains("\nPPid:\t" + QByteArray::number(::getpid()) + '\n'))
        << status.constData();

    // e2fsck and the export run as the user.
    const QString other = newId("remade");
    runSync(m_manager->createContainer(other, m_webImage, 32 * mebibyte, false, {}), 120s);
    giveToUser(other);
    runSync(m_manager->remakeRootFileSystem(other, 32 * mebibyte), 120s);

    EXPECT_FALSE(processGone(first)) << "the container's first process was ended with the run";
    EXPECT_TRUE(httpGet(address).contains("Tavolen test page"));
    runSync(container->signal(SIGTERM));
    runSync(container->wait(testing::generousDeadline));
    EXPECT_NE(container->exitStatus(), std::nullopt) << "its exit went elsewhere";
    runSync(container->stop());
    expectReleased(id);
}

// What the user may put at a container's boot log between its starts. Root makes the log new
// each start: it never writes into, nor gives away, what stood at the name.
struct PlantedBootLog
{
    const char *name;
    // Puts something at `bootLog`; returns a descriptor of it (O_PATH for what cannot be read),
    // or none for a link, which is checked through `victim`.
    std::function<core::FileDescriptor(const QString &bootLog, const QString &victim)> plant;
    uid_t owner;
    mode_t mode;
    QByteArray contents;    // of the planted file afterwards; the image's are not looked at
    bool starts;            // whether the container starts; a folder in the way is refused
    QByteArray keptAtStart; // what the new log begins with
};

core::FileDescriptor writeOwned(const QString &path, const QByteArray &bytes, uid_t owner)
{
    core::writeFileAtomically(path, bytes);
    EXPECT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    return core::FileDescriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
}

QByteArray contentsOf(int fd)
{
    QByteArray bytes(4096, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), static_cast<size_t>(bytes.size()), 0);
    bytes.truncate(std::max<ssize_t>(got, 0));
    return bytes;
}

// The user may attach an image file of their own and mount it (udisks lets an active user do
// both without a password), or plug in a stick made elsewhere: on it every owner is theirs to
// write, and they can rewrite its blocks under the kernel. A root file system there is never
// mounted, however much it looks like the service's own.
TEST_F(ContainerManagerRootTest, MountsNoRootFileSystemOffTheTrustedFileSystem)
{
    const std::unique_ptr<LinuxContainer> made = runSync(
        m_manager->createContainer(newId("made"), m_webImage, 32 * mebibyte, false, {}), 120s);
    // The container's folder lies on the user's file system.
    const QString id = newId("stick");
    const testing::AttachedFileSystem attached(m_folder.filePath(QStringLiteral("stick.img")),
                                               m_manager->containerDirectory(id),
                                               96 * qint64(mebibyte));
    ASSERT_TRUE(attached.failure().isEmpty()) << attached.failure().toStdString();
    ASSERT_EQ(::chown(QFile::encodeName(attached.mountPoint()).constData(), userId, groupId), 0);
    const QString onStick = attached.mountPoint() + QStringLiteral("/rootfs.ext4");
    ASSERT_TRUE(QFile::copy(made->rootFileSystemFile(), onStick));
    ASSERT_EQ(statusOf(onStick).st_uid, 0U);
    ASSERT_EQ(statusOf(onStick).st_mode & 07777, 0600U);

    const Image image = m_manager->imageStore().get(core::ImageReference::parse(m_webImage));
    const std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, image, onStick, false, {}));
    try {
        runSync(container->create());
        ADD_FAILURE() << "the root file system on the user's file system was mounted";
    } catch (const MountError &error) {
        EXPECT_EQ(error.reason(), MountError::Reason::NotOwnImage) << error.what();
        EXPECT_TRUE(error.description().contains(
            QStringLiteral("lies on the file system at %1 (ext4 from %2)")
                .arg(attached.mountPoint(), attached.device())))
            << error.what();
        EXPECT_TRUE(
            error.description().contains(QStringLiteral("that holds %1,").arg(m_folder.path())))
            << error.what();
    }
    runSync(container->stop());
    EXPECT_FALSE(LoopMount::isMountPoint(rootMountPoint(id)));
    EXPECT_TRUE(LoopMount::loopDevicesOf(onStick).isEmpty());
}

TEST_F(ContainerManagerRootTest, StartsWithABootLogOfItsOwnWhateverTheUserPutsInItsPlace)
{
    // A running container whose image, root's and mounted read-write, the user can rename.
    const QString runningId = newId("live");
    std::unique_ptr<LinuxContainer> running = runSync(
        m_manager->createContainer(runningId, m_webImage, 32 * mebibyte, false, {}), 120s);
    runSync(running->create());
    runSync(running->start());
    const QString liveImage = running->rootFileSystemFile();

    const QString id = newId("boot");
    std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString bootLog = container->bootLogPath();
    ASSERT_EQ(bootLog, m_manager->containerDirectory(id) + QStringLiteral("/bootlog.log"));
    const QString victim = m_folder.filePath(QStringLiteral("victim"));
    const auto atName = [](const QString &path) {
        return core::FileDescriptor(
            ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    };
    constexpr uid_t stranger = 4242;
    const std::vector<PlantedBootLog> cases{
        {"RootsFile",
         [](const QString &log, const QString &) { return writeOwned(log, "root's\n", 0); },
         0,
         0600,
         "root's\n",
         true,
         {}},
        {"AnotherUsersFile",
         [](const QString &log, const QString &) {
             return writeOwned(log, "another's\n", stranger);
         },
         stranger,
         0600,
         "another's\n",
         true,
         {}},
        {"TheUsersOwnEarlierLog",
         [](const QString &log, const QString &) {
             return writeOwned(log, "earlier boot\n", userId);
         },
         userId,
         0600,
         "earlier boot\n",
         true,
         "earlier boot\n"},
        {"ALiveMountedImage",
         [&](const QString &log, const QString &) {
             EXPECT_EQ(::rename(QFile::encodeName(liveImage).constData(),
                                QFile::encodeName(log).constData()),
                       0);
             return core::FileDescriptor(
                 ::open(QFile::encodeName(log).constData(), O_RDONLY | O_CLOEXEC));
         },
         0,
         0600,
         {},
         true,
         {}},
        {"AFifo",
         [&](const QString &log, const QString &) {
             EXPECT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
             EXPECT_EQ(::chown(QFile::encodeName(log).constData(), userId, groupId), 0);
             return atName(log);
         },
         userId,
         0600,
         {},
         true,
         {}},
        {"ALinkToRootsFile",
         [&](const QString &log, const QString &target) {
             core::FileDescriptor held = writeOwned(target, "root's secret\n", 0);
             EXPECT_TRUE(QFile::link(target, log));
             return held;
         },
         0,
         0600,
         "root's secret\n",
         true,
         {}},
        {"AFolder",
         [&](const QString &log, const QString &) {
             makeUsers(log);
             m_folder.write(QStringLiteral("kept"), "kept\n");
             EXPECT_TRUE(QFile::copy(m_folder.filePath(QStringLiteral("kept")),
                                     log + QStringLiteral("/kept")));
             return atName(log);
         },
         userId,
         0755,
         {},
         false,
         {}},
    };
    int boot = 0;
    for (const PlantedBootLog &planted : cases) {
        SCOPED_TRACE(planted.name);
        QFile::remove(bootLog); // the log of the start before
        const core::FileDescriptor held = planted.plant(bootLog, victim);
        ASSERT_TRUE(held.valid());
        struct stat before
        {};
        ASSERT_EQ(::fstat(held.get(), &before), 0);

        if (planted.starts) {
            runSync(container->create());
            runSync(container->start());
            ++boot;
            EXPECT_TRUE(waitForFileToContain(
                bootLog, "hello: boot " + QByteArray::number(boot) + " of " + id.toUtf8()));
            runSync(container->stop());
            // A file of the user's own, made for this start.
            const struct stat made = statusOf(bootLog);
            EXPECT_TRUE(S_ISREG(made.st_mode));
            EXPECT_NE(made.st_ino, before.st_ino);
            EXPECT_EQ(made.st_uid, userId);
            EXPECT_EQ(made.st_nlink, 1U);
            EXPECT_TRUE(core::readFile(bootLog).startsWith(planted.keptAtStart));
        } else {
            EXPECT_THROW(runSync(container->create()), std::exception);
            EXPECT_EQ(core::readFile(bootLog + QStringLiteral("/kept")), QByteArray("kept\n"));
        }
        // What stood there keeps its owner, its mode and its contents.
        struct stat after
        {};
        ASSERT_EQ(::fstat(held.get(), &after), 0);
        EXPECT_EQ(after.st_uid, planted.owner);
        EXPECT_EQ(after.st_mode & 07777, planted.mode);
        EXPECT_EQ(after.st_size, before.st_size);
        if (!planted.contents.isEmpty()) {
            EXPECT_EQ(contentsOf(held.get()), planted.contents);
        }
        if (!planted.starts) {
            core::removeTree(bootLog);
        }
    }
    // The running container's image was never the user's to open.
    EXPECT_EQ(running->exitStatus(), std::nullopt);
    runSync(running->stop());
}

// An image that the user could write, as earlier installations gave them theirs, is never
// mounted: read out as the user and unpacked into an image of root's own, it keeps the
// container's files and owners, but not device nodes. A file of someone outside the container
// stops the remake, which changes nothing.
TEST_F(ContainerManagerRootTest, RemakesAnImageTheUserCouldWriteWithItsContents)
{
    const QString id = newId("earlier");
    const QString image
        = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s)
              ->rootFileSystemFile();
    ASSERT_EQ(::chown(QFile::encodeName(image).constData(), userId, groupId), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(image).constData(), 0644), 0);
    const quint32 firstSubordinate = core::readFile(m_folder.filePath(QStringLiteral("subuid")))
                                         .trimmed()
                                         .split(':')
                                         .value(1)
                                         .toUInt();
    ASSERT_GT(firstSubordinate, 0U);
    const QString table = m_folder.filePath(QStringLiteral("table"));
    core::writeFileAtomically(table, "rows\n");
    // debugfs makes what it writes root's: the container's root owns them here.
    const QByteArray root = QByteArray::number(userId);
    const QByteArray edits
        = "mkdir /data\nset_inode_field /data uid " + root + "\nset_inode_field /data gid " + root
          + "\nwrite " + QFile::encodeName(table)
          + " /data/table\n"
            "set_inode_field /data/table uid "
          + QByteArray::number(firstSubordinate + 998) + "\nset_inode_field /data/table gid " + root
          + "\nmknod /disk b 8 0\n";
    const auto edit = [&image](const QByteArray &commands) {
        QProcess debugfs;
        debugfs.start(core::findProgram(QStringLiteral("debugfs")),
                      {QStringLiteral("-w"), QStringLiteral("-f"), QStringLiteral("-"), image});
        debugfs.write(commands);
        debugfs.closeWriteChannel();
        ASSERT_TRUE(debugfs.waitForFinished(30000));
        ASSERT_EQ(debugfs.exitCode(), 0) << debugfs.readAll().toStdString();
    };
    edit(edits);

    runSync(m_manager->remakeRootFileSystem(id, 32 * mebibyte), 120s);
    const struct stat made = statusOf(image);
    EXPECT_EQ(made.st_uid, 0U);
    EXPECT_EQ(made.st_mode & 07777, 0600U);
    EXPECT_EQ(made.st_size, qint64(32 * mebibyte));
    EXPECT_EQ(notTheUsers(m_runtime), QStringList()) << "nothing else of root's is left there";

    const LoopMount mounts;
    const QString look = m_folder.filePath(QStringLiteral("look"));
    ASSERT_TRUE(QDir().mkpath(look));
    runSync(mounts.mount(image, look, LoopMount::Access::ReadOnly, trusted()));
    EXPECT_TRUE(QFileInfo::exists(look + QStringLiteral("/www/index.html")));
    EXPECT_EQ(core::readFile(look + QStringLiteral("/data/table")), QByteArray("rows\n"));
    EXPECT_EQ(statusOf(look + QStringLiteral("/data/table")).st_uid, firstSubordinate + 998);
    EXPECT_FALSE(QFileInfo::exists(look + QStringLiteral("/disk")));
    runSync(mounts.unmount(look));

    // A set-user-ID file of the host's root is none of the container's.
    ASSERT_EQ(::chown(QFile::encodeName(image).constData(), userId, groupId), 0);
    edit("write " + QFile::encodeName(table)
         + " /evil\nset_inode_field /evil uid 0\nset_inode_field /evil mode 0104755\n");
    const QByteArray withStranger = core::readFile(image);
    try {
        runSync(m_manager->remakeRootFileSystem(id, 32 * mebibyte), 120s);
        ADD_FAILURE() << "a stranger's file was made the container's";
    } catch (const ContainerError &error) {
        EXPECT_EQ(error.reason(), ContainerError::Reason::Unreadable) << error.what();
        EXPECT_TRUE(error.description().contains(QStringLiteral("./evil: it belongs to user 0")))
            << error.what();
    }
    EXPECT_TRUE(core::readFile(image) == withStranger);

    // One that cannot be read out stays as it was, and says so.
    core::writeFileAtomically(image, QByteArray(4096, 'x'));
    ASSERT_EQ(::chown(QFile::encodeName(image).constData(), userId, groupId), 0);
    try {
        runSync(m_manager->remakeRootFileSystem(id, 32 * mebibyte), 120s);
        ADD_FAILURE() << "an unreadable image was made again";
    } catch (const ContainerError &error) {
        EXPECT_EQ(error.reason(), ContainerError::Reason::Unreadable) << error.what();
        EXPECT_TRUE(error.description().contains(image)) << error.what();
    }
    EXPECT_EQ(core::readFile(image), QByteArray(4096, 'x'));
}

// The program that reads an image out runs as the user, who can attach to it: it holds nothing
// of root's but its pipes, starts in "/", dies with the service, what it writes and how long it
// runs are bounded, and it ends when the manager goes.
TEST_F(ContainerManagerRootTest, ReadsAnImageOutThroughAProgramThatHoldsNothingOfRoots)
{
    const QString id = newId("standin");
    runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString image = giveToUser(id);
    // Its every block on disk, so what may be read out of it is bounded by twice its size.
    ASSERT_EQ(testing::runProgram(QStringLiteral("fallocate"),
                                  {QStringLiteral("--length"), QStringLiteral("32MiB"), image}),
              0);
    const QByteArray before = core::readFile(image);

    struct StandIn
    {
        const char *name;
        QByteArray program;
        QString says;
        ContainerError::Reason reason = ContainerError::Reason::Unreadable;
        std::optional<UserProgramLimits> limits = std::nullopt;
    };
    // Far longer than a start, and the journal's replay before it, takes on a loaded machine.
    constexpr auto pastTheStart = 3s;
    const StandIn standIns[] = {
        {"peeks",
         "#!/usr/bin/python3\n"
         "import ctypes, os, sys\n"
         "signal = ctypes.c_int(0)\n"
         "ctypes.CDLL(None).prctl(2, ctypes.byref(signal))\n"
         "fds = ','.join(sorted(os.listdir('/proc/self/fd')))\n"
         "out = os.readlink('/proc/self/fd/1').split(':')[0]\n"
         "sys.stderr.write(f'in {os.getcwd()} holds {fds} out {out} signal {signal.value}')\n"
         "sys.exit(1)\n",
         QStringLiteral("in / holds 0,1,2,3 out pipe signal 9")},
        // Past what a root file system of the size asked for can hold, however it is made.
        {"spews", "#!/bin/sh\nexec cat /dev/zero\n", QStringLiteral("The command wrote more than")},
        {"shouts",
         "#!/bin/sh\nhead -c 50000000 /dev/zero | tr '\\0' x >&2\necho the-end >&2\nexit 1\n",
         QStringLiteral("xxxxthe-end")},
        // The time limit follows progress: silence ends it.
        {"stalls",
         "#!/bin/sh\nprintf started\nexec sleep 600\n",
         QStringLiteral("could not be read: The command wrote nothing for 3 seconds."),
         ContainerError::Reason::Unreadable,
         UserProgramLimits{pastTheStart, 10min}},
        // And the whole run has its end, however much is written: with two seconds for the image
        // of 32 MiB.
        {"chatters",
         "#!/bin/sh\nwhile :; do printf x; sleep 0.2; done\n",
         QStringLiteral("could not be read: The command did not finish within 5 seconds."),
         ContainerError::Reason::Unreadable,
         UserProgramLimits{2min, pastTheStart}},
        // Within the bound, but more than an image of the old one's size could hold.
        {"bloats",
         "#!/usr/bin/python3\n"
         "import sys, tarfile\n"
         "with tarfile.open(fileobj=sys.stdout.buffer, mode='w|') as archive:\n"
         "    entry = tarfile.TarInfo('big')\n"
         "    entry.size = 60 << 20\n"
         "    archive.addfile(entry, open('/dev/zero', 'rb'))\n",
         QStringLiteral("needs 60 MiB for its contents"),
         ContainerError::Reason::NoSpace},
        // What a container cannot have is not dropped quietly: nothing changes.
        {"holds what a container cannot",
         "#!/usr/bin/python3\n"
         "import sys, tarfile\n"
         "with tarfile.open(fileobj=sys.stdout.buffer, mode='w|', format=tarfile.PAX_FORMAT) "
         "as archive:\n"
         "    entry = tarfile.TarInfo('disk')\n"
         "    entry.type = tarfile.CHRTYPE\n"
         "    entry.devmajor, entry.devminor = 1, 3\n"
         "    archive.addfile(entry)\n"
         "    entry = tarfile.TarInfo('table')\n"
         "    entry.pax_headers = {'SCHILY.xattr.trusted.origin': 'kept'}\n"
         "    archive.addfile(entry)\n",
         QStringLiteral("would lose 1 device nodes (disk) and 1 extended attributes "
                        "(trusted.origin on table)"),
         ContainerError::Reason::CannotKeep},
        // Its owner goes on writing it while it is read out: the copy does not take its name.
        {"writes on",
         "#!/bin/sh\n"
         "for image; do :; done\n"
         "\"" TAVOLEN_IMAGE_EXPORT_PROGRAM "\" \"$@\" || exit\n"
         "exec touch \"$image\"\n",
         QStringLiteral("changed while it was made again"),
         ContainerError::Reason::InUse},
    };
    m_manager.reset();
    for (const StandIn &standIn : standIns) {
        SCOPED_TRACE(standIn.name);
        const QString program = m_folder.write(QString::fromLatin1(standIn.name), standIn.program);
        ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
        m_manager = makeManager(program, std::nullopt, {}, standIn.limits);
        try {
            runSync(m_manager->remakeRootFileSystem(id, 32 * mebibyte), 120s);
            ADD_FAILURE() << "made from what the stand-in wrote";
        } catch (const ContainerError &error) {
            EXPECT_EQ(error.reason(), standIn.reason) << error.what();
            EXPECT_TRUE(error.description().contains(standIn.says)) << error.what();
            // A few kibibytes of what it said, whatever it said.
            EXPECT_LT(error.description().size(), 6000);
        }
        EXPECT_EQ(core::readFile(image), before);
        EXPECT_EQ(notTheUsers(m_runtime), QStringList()) << "nothing of root's is left there";
        m_manager.reset();
    }

    // A manager that goes ends the program it runs, and the remake with it: only the manager's
    // end can end it before the limits, which are far away.
    const QString signs = m_folder.filePath(QStringLiteral("signs"));
    makeUsers(signs);
    const QString started = signs + QStringLiteral("/started");
    const QString chatters = m_folder.write(QStringLiteral("chatters-on"),
                                            "#!/bin/sh\ntouch '" + QFile::encodeName(started)
                                                + "'\nwhile :; do printf x; sleep 0.2; done\n");
    ASSERT_EQ(::chmod(QFile::encodeName(chatters).constData(), 0755), 0);
    m_manager = makeManager(chatters);
    QCoro::Task<void> remaking = m_manager->remakeRootFileSystem(id, 32 * mebibyte);
    EXPECT_TRUE(testing::runEventsUntil([&started] { return QFileInfo::exists(started); }))
        << "the program never ran";
    m_manager.reset();
    try {
        runSync(std::move(remaking), testing::generousDeadline);
        ADD_FAILURE() << "made from what the stand-in wrote";
    } catch (const ContainerError &error) {
        EXPECT_TRUE(error.description().contains(QStringLiteral("The command was stopped.")))
            << error.what();
    } catch (const std::runtime_error &error) {
        ADD_FAILURE() << "the remake went on without its manager: " << error.what();
    }
    EXPECT_FALSE(m_manager);
    EXPECT_EQ(core::readFile(image), before);
    m_manager = makeManager();

    // The real one, for an image whose one file claims a tebibyte (a hole): the hole comes
    // out as a hole, and is too large for the image.
    const QString source = m_folder.filePath(QStringLiteral("hole-source"));
    ASSERT_TRUE(QDir().mkpath(source));
    core::writeFileAtomically(source + QStringLiteral("/hole"), QByteArray());
    ASSERT_EQ(
        ::truncate(QFile::encodeName(source + QStringLiteral("/hole")).constData(), off_t{1} << 40),
        0);
    ASSERT_TRUE(QFile::remove(image));
    QProcess mke2fs;
    mke2fs.start(core::findProgram(QStringLiteral("mke2fs")),
                 {QStringLiteral("-t"),
                  QStringLiteral("ext4"),
                  QStringLiteral("-q"),
                  QStringLiteral("-d"),
                  source,
                  image,
                  QStringLiteral("32M")});
    ASSERT_TRUE(mke2fs.waitForFinished(60000));
    ASSERT_EQ(mke2fs.exitCode(), 0) << mke2fs.readAll().toStdString();
    giveToUser(id);
    try {
        runSync(m_manager->remakeRootFileSystem(id, 32 * mebibyte), 120s);
        ADD_FAILURE() << "a tebibyte came over";
    } catch (const ContainerError &error) {
        EXPECT_EQ(error.reason(), ContainerError::Reason::NoSpace) << error.what();
        EXPECT_TRUE(error.description().contains(QStringLiteral(", made again, needs 1 TiB")))
            << error.what();
    }
    EXPECT_EQ(notTheUsers(m_runtime), QStringList());
}

// What is read out of an image is bounded by what the image takes on disk, never by its length,
// which its owner sets: a sparse file that claims a tebibyte gets no more room than it takes.
TEST_F(ContainerManagerRootTest, BoundsWhatItReadsOutByWhatTheImageTakesOnDisk)
{
    const QString id = newId("sparse");
    runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString image = giveToUser(id);
    constexpr off_t claimed = off_t{1} << 40;
    ASSERT_EQ(::truncate(QFile::encodeName(image).constData(), claimed), 0);
    const quint64 allocated = RootFilesystem::allocatedSize(image);
    const QString program = m_folder.write(QStringLiteral("writes-300-mib"),
                                           "#!/bin/sh\nexec head -c 314572800 /dev/zero\n");
    ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
    m_manager.reset();
    m_manager = makeManager(program);

    try {
        runSync(m_manager->remakeRootFileSystem(id, 32 * mebibyte), 120s);
        ADD_FAILURE() << "made from what the stand-in wrote";
    } catch (const ContainerError &error) {
        EXPECT_EQ(error.reason(), ContainerError::Reason::Unreadable) << error.what();
        const QRegularExpressionMatch bound
            = QRegularExpression(QStringLiteral("wrote more than (\\d+) bytes"))
                  .match(error.description());
        ASSERT_TRUE(bound.hasMatch()) << error.what();
        EXPECT_LE(bound.captured(1).toULongLong(), 2 * allocated + 4 * mebibyte);
    }
    EXPECT_EQ(statusOf(image).st_size, claimed);
    EXPECT_EQ(statusOf(image).st_uid, userId);
}

// The new image is made beside the old one: with its journal and inode tables counted, it must
// leave what stays free, or nothing is made.
TEST_F(ContainerManagerRootTest, LeavesTheFreeSpaceItKeepsWhenTheNewImageIsLarge)
{
    const QString id = newId("roomy");
    runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString directory = m_manager->containerDirectory(id);
    const QString image = directory + QStringLiteral("/rootfs.ext4");
    const QString aside = m_folder.filePath(QStringLiteral("aside.ext4"));
    ASSERT_EQ(testing::runProgram(QStringLiteral("cp"),
                                  {QStringLiteral("--sparse=always"), image, aside}),
              0);
    // The container's folder on a small file system of its own.
    const QByteArray mountPoint = QFile::encodeName(directory);
    ASSERT_EQ(::mount("tmpfs",
                      mountPoint.constData(),
                      "tmpfs",
                      MS_NODEV | MS_NOSUID,
                      QByteArray("size=64m,mode=0755,uid=" + QByteArray::number(userId)
                                 + ",gid=" + QByteArray::number(groupId))
                          .constData()),
              0);
    const std::shared_ptr<void> unmount(
        nullptr, [&mountPoint](void *) { ::umount2(mountPoint.constData(), MNT_DETACH); });
    const std::shared_ptr<void> shown = shownToTheUsersPrograms(mountPoint);
    ASSERT_EQ(testing::runProgram(QStringLiteral("cp"),
                                  {QStringLiteral("--sparse=always"), aside, image}),
              0);
    giveToUser(id);
    const QByteArray before = core::readFile(image);
    m_manager.reset();
    m_manager = makeManager({}, 8 * mebibyte);

    try {
        runSync(m_manager->remakeRootFileSystem(id, 1024 * mebibyte), 120s);
        ADD_FAILURE() << "a new image of 1 GiB was made with less than 64 MiB free";
    } catch (const ContainerError &error) {
        EXPECT_EQ(error.reason(), ContainerError::Reason::NoSpace) << error.what();
        EXPECT_TRUE(error.description().contains(QStringLiteral(" the 8 MiB kept free")))
            << error.what();
    }
    EXPECT_EQ(statusOf(image).st_uid, userId);
    EXPECT_TRUE(core::readFile(image) == before);
}

// What users other than root may use of a file system, never the blocks it keeps for root, less
// what the service keeps free: a root file system made for the user, one created to be written
// (it fills up to its length) and the blobs of a pull must fit in it, or they are refused with
// what they need and what is free, before anything is written.
TEST_F(ContainerManagerRootTest, KeepsWhatItKeepsFreeOnASmallFileSystem)
{
    constexpr quint64 kept = 16 * mebibyte;
    const std::unique_ptr<testing::AttachedFileSystem> small = containersOnASmallFileSystem(kept);
    ASSERT_TRUE(small->failure().isEmpty()) << small->failure().toStdString();
    const QString containers = small->mountPoint();
    const auto entries = [&containers] {
        return QDir(containers).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const auto filesBelow = [](const QString &path) {
        QStringList files;
        QDirIterator found(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (found.hasNext()) {
            files.append(found.next());
        }
        return files;
    };

    // A pull into a store there that keeps all that is free fetches nothing.
    const QString store = containers + QStringLiteral("/content");
    const ImageStore crowded(
        containers + QStringLiteral("/pulled"),
        ContentStore(store, std::make_shared<core::FreeSpaceLedger>(containersSpace().first)));
    expectNoSpace([&] { runSync(crowded.lookup(core::ImageReference::parse(m_webImage), true)); },
                  QStringLiteral("The image %1 needs ").arg(m_webImage));
    EXPECT_EQ(filesBelow(store), QStringList());
    EXPECT_THROW((void)crowded.get(core::ImageReference::parse(m_webImage)), ImageNotFoundError);

    // A root file system that would take a mebibyte of what is kept, and would fit if the blocks
    // kept for root counted.
    const QStringList before = entries();
    const auto [available, unreserved] = containersSpace();
    ASSERT_GT(unreserved, available + 2 * mebibyte) << "no blocks kept for root";
    const quint64 tooLarge = (available - kept + mebibyte) / 4096 * 4096;
    expectNotMade(newId("too-large"),
                  tooLarge,
                  QStringLiteral("which has %1 free beyond the 16 MiB kept free")
                      .arg(core::FreeSpace::sizeText(available - kept)));
    EXPECT_EQ(entries(), before);

    // One that fits is made; it is not created to be written once less is free than it may
    // still take.
    const QString id = newId("fits");
    const std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString image = container->rootFileSystemFile();
    const quint64 toFill = 32 * mebibyte - quint64(statusOf(image).st_blocks) * 512;
    const QString filler = containers + QStringLiteral("/filler");
    const qint64 fill = qint64(containersSpace().first - toFill - kept + mebibyte);
    ASSERT_EQ(testing::runProgram(QStringLiteral("fallocate"),
                                  {QStringLiteral("-l"), QString::number(fill), filler}),
              0);
    expectNoSpace([&] { runSync(container->create()); },
                  QStringLiteral("The root file system %1 of container %2, as it fills up, "
                                 "needs ")
                      .arg(image, id));
    EXPECT_FALSE(LoopMount::isMountPoint(rootMountPoint(id)));
    EXPECT_TRUE(LoopMount::loopDevicesOf(image).isEmpty());
    ASSERT_TRUE(QFile::remove(filler));
    runSync(container->create());
    runSync(container->stop());
    runSync(m_manager->deleteContainer(id));
    EXPECT_EQ(entries(), before);
}

// Two images that each fit, but could not both fill up: while the first container runs, its
// image holds the room it may fill, and the second is neither started over its image nor made
// anew, and nothing of it is left; once the first stops and gives its room back, the second
// starts.
TEST_F(ContainerManagerRootTest, ARunningImageHoldsItsRoomUntilItStops)
{
    constexpr quint64 kept = 16 * mebibyte;
    const std::unique_ptr<testing::AttachedFileSystem> small = containersOnASmallFileSystem(kept);
    ASSERT_TRUE(small->failure().isEmpty()) << small->failure().toStdString();
    const quint64 size = (containersSpace().first - kept) / 5 * 3 / mebibyte * mebibyte;
    const QString first = newId("first");
    const QString second = newId("second");
    const std::unique_ptr<LinuxContainer> running
        = runSync(m_manager->createContainer(first, m_webImage, size, false, {}), 120s);
    const std::unique_ptr<LinuxContainer> waiting
        = runSync(m_manager->createContainer(second, m_webImage, size, false, {}), 120s);
    const quint64 heldAtRest = quint64(statusOf(running->rootFileSystemFile()).st_blocks) * 512;
    runSync(running->create());
    runSync(running->start());
    EXPECT_GE(quint64(statusOf(running->rootFileSystemFile()).st_blocks) * 512, size);

    expectNoSpace([&] { runSync(waiting->create()); },
                  QStringLiteral("The root file system %1 of container %2, as it fills up, needs ")
                      .arg(waiting->rootFileSystemFile(), second));
    expectReleased(second);
    EXPECT_LT(quint64(statusOf(waiting->rootFileSystemFile()).st_blocks) * 512, size / 2);

    expectNotMade(newId("third"), size, QStringLiteral("which has "));

    runSync(running->stop());
    // Give or take what the file system wrote of its own (its journal, say).
    EXPECT_LT(quint64(statusOf(running->rootFileSystemFile()).st_blocks) * 512,
              heldAtRest + 4 * mebibyte);
    runSync(waiting->create());
    runSync(waiting->stop());
    runSync(m_manager->deleteContainer(first));
    runSync(m_manager->deleteContainer(second));
}

// Runs `act` in a child with the test user's ids and no capabilities, as a process of theirs;
// only async-signal-safe calls in `act`, as the parent has threads. The child's pid.
pid_t runAsTheUser(const std::function<int()> &act)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(groupId) != 0 || ::setuid(userId) != 0) {
            ::_exit(2);
        }
        ::_exit(act());
    }
    return child;
}

// Whether the child `pid` ended with 0.
bool succeeded(pid_t pid)
{
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)
           && WEXITSTATUS(status) == 0;
}

// Takes everything a user may take on the file system of `path` into that new file, as the user.
bool fillAsTheUser(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    return succeeded(runAsTheUser([&name] {
        const int file = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        off_t offset = 0;
        for (off_t step = off_t{64} << 20; file >= 0 && step >= 4096;) {
            if (::fallocate(file, 0, offset, step) == 0) {
                offset += step;
            } else {
                step /= 2;
            }
        }
        return file >= 0 ? 0 : 1;
    }));
}

// The blocks the ext4 on `device` keeps for root, in bytes, as its superblock counts them.
quint64 keptForRootOn(const QString &device)
{
    QByteArray listed;
    EXPECT_EQ(
        testing::runProgram(QStringLiteral("tune2fs"), {QStringLiteral("-l"), device}, &listed), 0);
    quint64 blocks = 0;
    quint64 blockSize = 0;
    for (const QByteArray &line : listed.split('\n')) {
        const QList<QByteArray> field = line.split(':');
        if (field.size() == 2 && field.at(0).trimmed() == "Reserved block count") {
            blocks = field.at(1).trimmed().toULongLong();
        } else if (field.size() == 2 && field.at(0).trimmed() == "Block size") {
            blockSize = field.at(1).trimmed().toULongLong();
        }
    }
    EXPECT_GT(blocks * blockSize, 0U) << listed.toStdString();
    return blocks * blockSize;
}

// How a container that writes its image steadily takes its stop.
struct WriterCase
{
    const char *name;
    // What its shell does on SIGTERM: ignore it (as an application under tini may), or end
    // cleanly, as a database does.
    const char *onTerm;
    bool endsOnTerm;
};

class ContainerWritingOnAFullDisk
    : public ContainerManagerRootTest
    , public ::testing::WithParamInterface<WriterCase>
{};

// A container writes its image steadily, synced, while a file of the user's takes everything
// users may use; then it is stopped as a project's stop does. Its writes land in the room its
// image was allocated at the start: the free blocks, sampled throughout, never go under those
// kept for root, and the image is clean after the stop.
TEST_P(ContainerWritingOnAFullDisk, NeverTakesTheBlocksKeptForRoot)
{
    const std::unique_ptr<testing::AttachedFileSystem> small = containersOnASmallFileSystem(0);
    ASSERT_TRUE(small->failure().isEmpty()) << small->failure().toStdString();
    const quint64 keptForRoot = keptForRootOn(small->device());
    const QString script = QStringLiteral("trap '%1' TERM; i=0; while :; do "
                                          "dd if=/dev/zero of=/w$((i % 24)) bs=1M count=1 "
                                          "conv=fsync 2>/dev/null; i=$((i + 1)); echo $i > /count; "
                                          "done")
                               .arg(QLatin1String(GetParam().onTerm));
    const auto writer = [&script](LinuxContainer::Configuration &configuration) {
        configuration.process.arguments
            = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), script};
    };
    const QString id = newId("writer");
    const std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 48 * mebibyte, false, writer), 120s);
    runSync(container->create());
    runSync(container->start());
    const QString count = rootMountPoint(id) + QStringLiteral("/count");
    const auto written = [&count] { return core::readFile(count).trimmed().toInt(); };
    ASSERT_TRUE(testing::pollUntil([&] { return QFileInfo::exists(count) && written() > 0; }));

    quint64 leastFree = containersSpace().second;
    const auto sample = [&] { leastFree = std::min(leastFree, containersSpace().second); };
    const QString filler = small->mountPoint() + QStringLiteral("/download");
    ASSERT_TRUE(fillAsTheUser(filler));
    EXPECT_LT(containersSpace().first, 4 * mebibyte);
    // Twice the image's length written after the disk filled.
    const int before = written();
    EXPECT_TRUE(testing::pollUntil([&] {
        sample();
        return written() > before + 96;
    }));
    runSync(container->signal(SIGTERM));
    try {
        // Waited for in vain by one that ignores it.
        runSync(container->wait(GetParam().endsOnTerm ? testing::generousDeadline : 1s));
        EXPECT_TRUE(GetParam().endsOnTerm) << "it ended on SIGTERM";
    } catch (const ContainerError &error) {
        EXPECT_FALSE(GetParam().endsOnTerm) << error.what();
        sample();
    }
    runSync(container->stop());
    sample();
    EXPECT_GE(leastFree, keptForRoot);

    QByteArray checked;
    EXPECT_EQ(testing::runProgram(
                  QStringLiteral("e2fsck"),
                  {QStringLiteral("-f"), QStringLiteral("-n"), container->rootFileSystemFile()},
                  &checked),
              0)
        << checked.toStdString();
    ASSERT_TRUE(QFile::remove(filler));
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ContainerWritingOnAFullDisk,
                         ::testing::Values(WriterCase{"IgnoringSigterm", "", false},
                                           WriterCase{"EndingCleanly", "sync; exit 0", true}),
                         testing::CaseName());

// A process of the user's swaps the image's name with a small file of theirs, again and again,
// while the container starts and stops: each start is refused, or mounts the image the service
// made, whose room it holds; the file the user swapped in is never attached.
TEST_F(ContainerManagerRootTest, AStartDuringANameSwapMountsOnlyTheImageItAllocated)
{
    const QString id = newId("swapped");
    const std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString image = container->rootFileSystemFile();
    const QString decoy = m_manager->containerDirectory(id) + QStringLiteral("/decoy");
    const core::FileDescriptor ours(
        ::open(QFile::encodeName(image).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ours.valid());
    const struct stat own = statusOf(image);
    ASSERT_TRUE(succeeded(runAsTheUser([name = QFile::encodeName(decoy)] {
        const int file = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        return file >= 0 && ::ftruncate(file, 4096) == 0 ? 0 : 1;
    })));
    const QByteArray one = QFile::encodeName(image);
    const QByteArray other = QFile::encodeName(decoy);
    const pid_t swapper = runAsTheUser([&one, &other] {
        for (;;) {
            ::syscall(SYS_renameat2, AT_FDCWD, one.constData(), AT_FDCWD, other.constData(), 2);
        }
        return 0;
    });
    ASSERT_GT(swapper, 0);
    const std::shared_ptr<void> stopSwapping(nullptr, [&](void *) {
        ::kill(swapper, SIGKILL);
        ::waitpid(swapper, nullptr, 0);
        if (statusOf(image).st_ino != own.st_ino) {
            ::renameat2(AT_FDCWD, one.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE);
        }
    });

    int mounted = 0;
    for (int round = 0; round < 12; ++round) {
        try {
            runSync(container->create());
        } catch (const core::Error &) {
            expectReleased(id);
            continue;
        }
        ++mounted;
        struct stat root
        {};
        ASSERT_EQ(::stat(QFile::encodeName(rootMountPoint(id)).constData(), &root), 0);
        {
            // Closed before the stop: an open device is not let go.
            const core::FileDescriptor device(::open(
                QStringLiteral("/dev/loop%1").arg(::minor(root.st_dev)).toLatin1().constData(),
                O_RDONLY | O_CLOEXEC));
            loop_info64 held{};
            ASSERT_EQ(::ioctl(device.get(), LOOP_GET_STATUS64, &held), 0) << std::strerror(errno);
            EXPECT_EQ(held.lo_inode, quint64(own.st_ino));
        }
        struct stat allocated
        {};
        ASSERT_EQ(::fstat(ours.get(), &allocated), 0);
        EXPECT_GE(quint64(allocated.st_blocks) * 512, quint64(allocated.st_size));
        runSync(container->stop());
    }
    std::printf("%d of 12 starts mounted the image while its name was swapped\n", mounted);
}

// A loop device lets go of its image only with its last opener: a program that has it open for a
// while (a probe of the desktop's device manager on a busy machine, say) holds the stop until it
// closes it. Held here past the release limit, the stop waits for it, completes and gives the
// image's room back.
TEST_F(ContainerManagerRootTest, AStopWaitsForALoopDeviceSlowToLetGoAndGivesTheRoomBack)
{
    const QString id = newId("slow");
    const std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const quint64 heldAtRest = quint64(statusOf(container->rootFileSystemFile()).st_blocks) * 512;
    runSync(container->create());
    ASSERT_GE(quint64(statusOf(container->rootFileSystemFile()).st_blocks) * 512, 32 * mebibyte);
    struct stat root
    {};
    ASSERT_EQ(::stat(QFile::encodeName(rootMountPoint(id)).constData(), &root), 0);
    core::FileDescriptor device(
        ::open(QStringLiteral("/dev/loop%1").arg(::minor(root.st_dev)).toLatin1().constData(),
               O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(device.valid()) << std::strerror(errno);

    // Closed once the release limit has passed since the unmount, however long that took.
    const QString mountPoint = rootMountPoint(id);
    const auto limit = LoopMount().releaseLimit();
    std::jthread holder([&device, mountPoint, limit] {
        while (LoopMount::isMountPoint(mountPoint)) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(limit + 1s);
        device.close();
    });
    runSync(container->stop());
    holder.join();
    expectReleased(id);
    EXPECT_LT(quint64(statusOf(container->rootFileSystemFile()).st_blocks) * 512,
              heldAtRest + 4 * mebibyte);
}

// ext3 cannot allocate an image's room ahead. Where it keeps no blocks for root, root's writes
// take nothing the user could not take, and a container is made there and runs; once it keeps
// some, no image is made, made again or started there: the refusal names the file system, and
// comes before anything is read out, mounted or made.
TEST_F(ContainerManagerRootTest,
       WritesOnAFileSystemThatCannotAllocateAheadOnlyWhereRootKeepsNothing)
{
    const std::unique_ptr<testing::AttachedFileSystem> small = containersOnASmallFileSystem(
        16 * mebibyte, QStringLiteral("ext3"), {QStringLiteral("-m"), QStringLiteral("0")});
    ASSERT_TRUE(small->failure().isEmpty()) << small->failure().toStdString();
    const QString id = newId("ext3");
    QString image;
    {
        const std::unique_ptr<LinuxContainer> container
            = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
        runSync(container->create());
        runSync(container->start());
        runSync(container->stop());
        image = container->rootFileSystemFile();
    }
    // Nothing holds the small file system open while it is unmounted.
    m_manager.reset();
    ASSERT_TRUE(small->tune({QStringLiteral("-m"), QStringLiteral("5")}))
        << small->failure().toStdString();
    const QString signs = m_folder.filePath(QStringLiteral("signs"));
    makeUsers(signs);
    const QString readOut = signs + QStringLiteral("/read-out");
    const QString reading
        = m_folder.write(QStringLiteral("reading"),
                         "#!/bin/sh\ntouch '" + QFile::encodeName(readOut) + "'\nexec '"
                             + QByteArray(TAVOLEN_IMAGE_EXPORT_PROGRAM) + "' \"$@\"\n");
    ASSERT_EQ(::chmod(QFile::encodeName(reading).constData(), 0755), 0);
    m_manager = managerOnTheSmallFileSystem(16 * mebibyte, reading);
    const std::unique_ptr<LinuxContainer> container = runSync(m_manager->createContainer(
        id,
        m_manager->imageStore().get(core::ImageReference::parse(m_webImage)),
        image,
        false,
        {}));

    const auto expectRefused = [](const std::function<void()> &act) {
        try {
            act();
            ADD_FAILURE() << "not refused";
        } catch (const core::Error &error) {
            EXPECT_TRUE(error.description().contains(QStringLiteral("(ext3 from ")))
                << error.what();
            EXPECT_TRUE(
                error.description().contains(QStringLiteral("cannot hold an image's room ahead")))
                << error.what();
        }
    };
    const QString containers = small->mountPoint();
    const auto entries = [&containers] {
        return QDir(containers).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const qint64 heldAtRest = statusOf(container->rootFileSystemFile()).st_blocks;
    expectRefused([&] { runSync(container->create()); });
    expectReleased(id);
    EXPECT_EQ(statusOf(container->rootFileSystemFile()).st_blocks, heldAtRest);
    const QStringList before = entries();
    expectRefused([&] {
        runSync(m_manager->createContainer(newId("ext3-new"), m_webImage, 32 * mebibyte, false, {}),
                120s);
    });
    EXPECT_EQ(entries(), before);
    expectRefused([&] { runSync(m_manager->remakeRootFileSystem(id, 32 * mebibyte), 120s); });
    EXPECT_FALSE(QFileInfo::exists(readOut)) << "read out before the refusal";
    EXPECT_EQ(statusOf(container->rootFileSystemFile()).st_blocks, heldAtRest);
    EXPECT_EQ(entries(), before);
}

// How a stop reaches the image whose room it gives back.
struct GiveBackCase
{
    const char *name;
    // Through the descriptor its start opened and claimed; or, for a container taken over
    // after a restart of the service, by its name, claimed by the give-back itself.
    bool takenOver;

    friend void PrintTo(const GiveBackCase &test, std::ostream *out) { *out << test.name; }
};

class AStartDuringTheGiveBackOfItsImage
    : public ContainerManagerRootTest
    , public ::testing::WithParamInterface<GiveBackCase>
{};

// A give-back and a start never overlap on one image, whatever its name. While a stop's
// give-back waits between its checks and its punching, the user swaps that image's name with
// another container's image and starts that container: the start is refused, as the image is
// the give-back's until it is over, and nothing of it is left mounted.
TEST_P(AStartDuringTheGiveBackOfItsImage, IsRefused)
{
    std::atomic<bool> inWindow{false};
    std::promise<void> proceed;
    const std::shared_future<void> proceeding = proceed.get_future().share();
    const std::shared_ptr<void> released(nullptr, [&proceed, &proceeding](void *) {
        if (proceeding.wait_for(0s) != std::future_status::ready) {
            proceed.set_value();
        }
    });
    QString givenBack;
    ContainerManager::Options made = options();
    made.beforeGivingBack = [&](const QString &imageFile) {
        if (imageFile == givenBack) {
            inWindow = true;
            (void)proceeding.wait_for(testing::generousDeadline);
        }
    };
    const auto makeManager = [&] {
        m_manager.reset();
        m_manager = runSync(ContainerManager::make(
                                made,
                                ImageStore(m_runtime + QStringLiteral("/images"),
                                           ContentStore(m_runtime + QStringLiteral("/content")))),
                            60s);
    };
    makeManager();
    const QString first = newId("giving-back");
    const QString second = newId("taking");
    std::unique_ptr<LinuxContainer> stopping
        = runSync(m_manager->createContainer(first, m_webImage, 32 * mebibyte, false, {}), 120s);
    std::unique_ptr<LinuxContainer> starting
        = runSync(m_manager->createContainer(second, m_webImage, 32 * mebibyte, false, {}), 120s);
    givenBack = stopping->rootFileSystemFile();
    const QString startingImage = starting->rootFileSystemFile();
    runSync(stopping->create());
    runSync(stopping->start());
    if (GetParam().takenOver) {
        // The service ends without stopping it; a new one takes it over.
        stopping.reset();
        starting.reset();
        makeManager();
        std::vector<std::unique_ptr<LinuxContainer>> running
            = runSync(m_manager->runningContainers());
        ASSERT_EQ(running.size(), 1U);
        stopping = std::move(running.front());
        const Image image = m_manager->imageStore().get(core::ImageReference::parse(m_webImage));
        starting = runSync(m_manager->createContainer(second, image, startingImage, false, {}));
    }
    const QByteArray one = QFile::encodeName(givenBack);
    const QByteArray other = QFile::encodeName(startingImage);

    QCoro::Task<void> stop = stopping->stop();
    ASSERT_TRUE(testing::runEventsUntil([&] { return inWindow.load(); }));
    ASSERT_TRUE(succeeded(runAsTheUser([&one, &other] {
        return int(
            ::syscall(SYS_renameat2, AT_FDCWD, one.constData(), AT_FDCWD, other.constData(), 2));
    })));
    const std::shared_ptr<void> swappedBack(nullptr, [&one, &other](void *) {
        ::renameat2(AT_FDCWD, one.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE);
    });
    try {
        runSync(starting->create());
        ADD_FAILURE() << "started on the image of a give-back under way";
        runSync(starting->stop());
    } catch (const MountError &error) {
        EXPECT_EQ(error.reason(), MountError::Reason::Busy) << error.what();
    }
    expectReleased(second);
    proceed.set_value();
    runSync(std::move(stop));
    expectReleased(first);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         AStartDuringTheGiveBackOfItsImage,
                         ::testing::Values(GiveBackCase{"ThroughItsStartsDescriptor", false},
                                           GiveBackCase{"ByNameOnceTakenOver", true}),
                         testing::CaseName());

// An image still attached to a loop device (as an earlier version's container that still runs
// holds it, after the service let go of it lazily), or mounted in another mount namespace, goes
// on changing: its journal is not replayed, nothing is read out, and the refusal names what
// holds it.
TEST_F(ContainerManagerRootTest, RefusesToRemakeAnImageStillAttachedOrMounted)
{
    const QString id = newId("held");
    runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString image = giveToUser(id);
    const QByteArray before = core::readFile(image);
    const ino_t inode = statusOf(image).st_ino;
    const QString look = m_folder.filePath(QStringLiteral("look"));
    ASSERT_TRUE(QDir().mkpath(look));

    struct Holder
    {
        const char *name;
        // Prints "held" once it holds the image (its path is $0, a folder $1), then waits.
        QString script;
        QString says;
    };
    const Holder holders[] = {
        {"attached",
         QStringLiteral("device=$(losetup --find --show \"$0\") || exit; echo held; "
                        "trap 'kill $!; losetup -d $device; exit' TERM; sleep 600 & wait"),
         QStringLiteral("the loop device /dev/loop")},
        {"mounted in another mount namespace",
         QStringLiteral("mount -o loop,ro \"$0\" \"$1\" || exit; echo held; exec sleep 600"),
         QStringLiteral("in the mount namespace of process %1 (")},
    };
    for (const Holder &holder : holders) {
        SCOPED_TRACE(holder.name);
        QProcess holding;
        holding.start(QStringLiteral("unshare"),
                      {QStringLiteral("--mount"),
                       QStringLiteral("--"),
                       QStringLiteral("sh"),
                       QStringLiteral("-c"),
                       holder.script,
                       image,
                       look});
        const std::shared_ptr<void> release(nullptr, [&holding, &image](void *) {
            holding.terminate();
            holding.waitForFinished();
            testing::pollUntil([&image] { return LoopMount::loopDevicesOf(image).isEmpty(); });
        });
        ASSERT_TRUE(holding.waitForReadyRead(int(testing::generousDeadline.count())));
        ASSERT_EQ(holding.readAllStandardOutput().trimmed(), "held")
            << holding.readAllStandardError().toStdString();

        try {
            runSync(m_manager->remakeRootFileSystem(id, 32 * mebibyte), 120s);
            ADD_FAILURE() << "made again while held";
        } catch (const ContainerError &error) {
            EXPECT_EQ(error.reason(), ContainerError::Reason::InUse) << error.what();
            const QString says
                = holder.says.contains(u'%') ? holder.says.arg(holding.processId()) : holder.says;
            EXPECT_TRUE(error.description().contains(says)) << error.what();
        }
        EXPECT_EQ(statusOf(image).st_ino, inode);
        EXPECT_EQ(statusOf(image).st_uid, userId);
        EXPECT_TRUE(core::readFile(image) == before);
    }
    EXPECT_TRUE(LoopMount::loopDevicesOf(image).isEmpty());
}

// An image an earlier version made held more for its size (fewer inodes) than one made now: it
// comes over whole into a larger one.
TEST_F(ContainerManagerRootTest, RemakesANearlyFullImageOfAnEarlierVersion)
{
    const QString full = newId("full");
    runSync(m_manager->createContainer(full, m_webImage, 32 * mebibyte, false, {}), 120s);
    // 64 MiB made as before, four fifths of it one file.
    const QString source = m_folder.filePath(QStringLiteral("full-source"));
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/data")));
    QByteArray rows;
    for (int row = 0; rows.size() < 57 * qsizetype(mebibyte); ++row) {
        rows.append(QByteArray::number(row).rightJustified(15, '0') + '\n');
    }
    core::writeFileAtomically(source + QStringLiteral("/data/table"), rows);
    const QString fullImage = m_manager->containerDirectory(full) + QStringLiteral("/rootfs.ext4");
    ASSERT_TRUE(QFile::remove(fullImage));
    QProcess mke2fs;
    mke2fs.start(core::findProgram(QStringLiteral("mke2fs")),
                 {QStringLiteral("-t"),
                  QStringLiteral("ext4"),
                  QStringLiteral("-b"),
                  QStringLiteral("4096"),
                  QStringLiteral("-i"),
                  QStringLiteral("16384"),
                  QStringLiteral("-m"),
                  QStringLiteral("0"),
                  QStringLiteral("-q"),
                  QStringLiteral("-d"),
                  source,
                  fullImage,
                  QStringLiteral("64M")});
    ASSERT_TRUE(mke2fs.waitForFinished(60000));
    ASSERT_EQ(mke2fs.exitCode(), 0) << mke2fs.readAll().toStdString();
    giveToUser(full);

    runSync(m_manager->remakeRootFileSystem(full, 64 * mebibyte), 300s);
    const struct stat grown = statusOf(fullImage);
    EXPECT_EQ(grown.st_uid, 0U);
    EXPECT_GT(grown.st_size, qint64(64 * mebibyte)) << "made larger to hold what it held";
    const LoopMount mounts;
    const QString look = m_folder.filePath(QStringLiteral("look"));
    ASSERT_TRUE(QDir().mkpath(look));
    runSync(mounts.mount(fullImage, look, LoopMount::Access::ReadOnly, trusted()));
    EXPECT_TRUE(core::readFile(look + QStringLiteral("/data/table")) == rows);
    runSync(mounts.unmount(look));
}

// A database reserves the space of its files with fallocate: in the image that space is unwritten
// extents, which read as zeros and take no room in the image file. It comes over as holes, byte
// for byte, within the bound of what the old file takes on disk.
TEST_F(ContainerManagerRootTest, RemakesAnImageWithSpaceReservedByFallocate)
{
    const QString id = newId("reserved");
    runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString source = m_folder.filePath(QStringLiteral("reserved-source"));
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/data")));
    QByteArray table;
    for (int row = 0; table.size() < qsizetype(mebibyte); ++row) {
        table.append(QByteArray::number(row).rightJustified(15, '0') + '\n');
    }
    core::writeFileAtomically(source + QStringLiteral("/data/table"), table);
    const QString image = m_manager->containerDirectory(id) + QStringLiteral("/rootfs.ext4");
    ASSERT_TRUE(QFile::remove(image));
    ASSERT_EQ(testing::runProgram(QStringLiteral("mke2fs"),
                                  {QStringLiteral("-q"),
                                   QStringLiteral("-t"),
                                   QStringLiteral("ext4"),
                                   QStringLiteral("-d"),
                                   source,
                                   image,
                                   QStringLiteral("128M")}),
              0);
    ASSERT_TRUE(QFile::setPermissions(image, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    // Written rows, then space reserved after them, then a hole, then a written tail.
    constexpr off_t reserved = 64 * mebibyte;
    constexpr off_t tailAt = 80 * mebibyte;
    const QByteArray tail = "tail\n";
    const LoopMount mounts;
    const QString look = m_folder.filePath(QStringLiteral("look"));
    ASSERT_TRUE(QDir().mkpath(look));
    runSync(mounts.mount(image, look, LoopMount::Access::ReadWrite, trusted()));
    {
        const core::FileDescriptor file(
            ::open(QFile::encodeName(look + QStringLiteral("/data/table")).constData(),
                   O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(::fallocate(file.get(), 0, table.size(), reserved), 0) << std::strerror(errno);
        EXPECT_EQ(::pwrite(file.get(), tail.constData(), size_t(tail.size()), tailAt), tail.size());
        EXPECT_EQ(::fsync(file.get()), 0);
    }
    runSync(mounts.unmount(look));
    giveToUser(id);
    ASSERT_GT(quint64(reserved), 2 * RootFilesystem::allocatedSize(image))
        << "the reserved space written out would cross the bound";

    // Of the old one's size: reserved or not, the space counts as the file's.
    runSync(m_manager->remakeRootFileSystem(id, 128 * mebibyte), 120s);
    QByteArray expected = table;
    expected.resize(tailAt, '\0');
    expected.append(tail);
    runSync(mounts.mount(image, look, LoopMount::Access::ReadOnly, trusted()));
    EXPECT_TRUE(core::readFile(look + QStringLiteral("/data/table")) == expected);
    runSync(mounts.unmount(look));
}

// An image left by a crash has a journal to replay: it is replayed as the user, and the row it
// held comes over.
TEST_F(ContainerManagerRootTest, RemakesAnImageWithAJournalToReplay)
{
    // A row written and committed to the journal, then the file system shut down before the
    // journal was written back, as a crash leaves it.
    const QString crashed = newId("crashed");
    const QString crashedImage
        = runSync(m_manager->createContainer(crashed, m_webImage, 32 * mebibyte, false, {}), 120s)
              ->rootFileSystemFile();
    const LoopMount mounts;
    const QString look = m_folder.filePath(QStringLiteral("look"));
    ASSERT_TRUE(QDir().mkpath(look));
    runSync(mounts.mount(crashedImage, look, LoopMount::Access::ReadWrite, trusted()));
    {
        core::writeFileAtomically(look + QStringLiteral("/www/row"), "the row\n");
        // As the container's root would write it.
        EXPECT_EQ(::chown(QFile::encodeName(look + QStringLiteral("/www/row")).constData(),
                          userId,
                          groupId),
                  0);
        const int folder = ::open(QFile::encodeName(look + QStringLiteral("/www")).constData(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(::fsync(folder), 0);
        // Flushes the journal, then stops every write.
        constexpr unsigned long shutDown = _IOR('X', 125, __u32);
        __u32 flushingTheJournal = 1;
        EXPECT_EQ(::ioctl(folder, shutDown, &flushingTheJournal), 0) << std::strerror(errno);
        ::close(folder);
    }
    runSync(mounts.unmount(look));
    QProcess dumpe2fs;
    dumpe2fs.start(core::findProgram(QStringLiteral("dumpe2fs")),
                   {QStringLiteral("-h"), crashedImage});
    ASSERT_TRUE(dumpe2fs.waitForFinished(30000));
    ASSERT_TRUE(dumpe2fs.readAllStandardOutput().contains("needs_recovery"));
    giveToUser(crashed);

    runSync(m_manager->remakeRootFileSystem(crashed, 32 * mebibyte), 120s);
    runSync(mounts.mount(crashedImage, look, LoopMount::Access::ReadOnly, trusted()));
    EXPECT_EQ(core::readFile(look + QStringLiteral("/www/row")), QByteArray("the row\n"));
    EXPECT_TRUE(QFileInfo::exists(look + QStringLiteral("/www/index.html")));
    runSync(mounts.unmount(look));
}

TEST_F(ContainerManagerRootTest, FailuresSayWhyAndLeaveNothingBehind)
{
    const auto reasonOf = [](auto &&operation) -> std::optional<ContainerError::Reason> {
        try {
            operation();
        } catch (const ContainerError &error) {
            return error.reason();
        }
        return std::nullopt;
    };

    const auto deleteAbsent
        = [&] { runSync(m_manager->deleteContainer(QStringLiteral("absent"))); };
    EXPECT_EQ(reasonOf(deleteAbsent), ContainerError::Reason::NotFound);
    const auto createEscaping = [&] {
        runSync(m_manager->createContainer(
            QStringLiteral("../escape"), m_webImage, 32 * mebibyte, false, {}));
    };
    EXPECT_EQ(reasonOf(createEscaping), ContainerError::Reason::InvalidIdentifier);

    // An image the registry lacks, and a root file system too small for the image.
    const QString missing = newId("missing");
    const QString missingImage = core::ImageReference::onRegistry(m_registry->host(),
                                                                  QStringLiteral("tests/none"),
                                                                  QStringLiteral("1"))
                                     .toString();
    EXPECT_THROW(
        runSync(m_manager->createContainer(missing, missingImage, 32 * mebibyte, true, {})),
        RegistryError);
    EXPECT_FALSE(QFileInfo::exists(m_manager->containerDirectory(missing)));
    const QString tiny = newId("tiny");
    try {
        runSync(m_manager->createContainer(tiny, m_webImage, quint64{256} * 1024, true, {}), 60s);
        ADD_FAILURE() << "the image was unpacked into too small a file system";
    } catch (const LayerError &error) {
        EXPECT_EQ(error.reason(), LayerError::Reason::TooLarge) << error.what();
    }
    expectNothingLeft(tiny, 0);

    // An existing directory is not made anew, and is left as it was.
    const QString taken = newId("taken");
    const QString takenDirectory = m_manager->containerDirectory(taken);
    m_folder.write(QStringLiteral("Runtime/images/containers/") + taken + "/keep", "mine");
    // Made by the user, as the user's.
    for (const QString &made : {takenDirectory, takenDirectory + QStringLiteral("/keep")}) {
        ASSERT_EQ(::chown(QFile::encodeName(made).constData(), userId, groupId), 0);
    }
    const auto createTaken
        = [&] { runSync(m_manager->createContainer(taken, m_webImage, 32 * mebibyte, true, {})); };
    EXPECT_EQ(reasonOf(createTaken), ContainerError::Reason::AlreadyExists);
    EXPECT_EQ(core::readFile(takenDirectory + QStringLiteral("/keep")), QByteArray("mine"));
    const Image image = m_manager->imageStore().get(core::ImageReference::parse(m_webImage));
    const auto createWithoutFile = [&] {
        runSync(m_manager->createContainer(
            taken, image, takenDirectory + QStringLiteral("/rootfs.ext4"), true, {}));
    };
    EXPECT_EQ(reasonOf(createWithoutFile), ContainerError::Reason::NotFound);

    // A create that runc refuses (a bind mount of a missing folder) leaves nothing mounted or
    // attached, and the container can be deleted.
    const QString broken = newId("broken");
    const auto bindMissing = [&](LinuxContainer::Configuration &configuration) {
        configuration.mounts.append(BindMount{m_folder.filePath(QStringLiteral("no-such-folder")),
                                              QStringLiteral("/srv/project"),
                                              false});
    };
    std::unique_ptr<LinuxContainer> container = runSync(
        m_manager->createContainer(broken, m_webImage, 32 * mebibyte, true, bindMissing), 120s);
    quint64 atRest = heldBytes(broken);
    EXPECT_ANY_THROW(runSync(container->create()));
    expectReleased(broken, atRest);
    runSync(container->stop());

    // A create that fails once its image is open, before it is mounted (a file in the way of
    // its mount point), gives the image's room back.
    const QString blocked = newId("blocked");
    container
        = runSync(m_manager->createContainer(blocked, m_webImage, 32 * mebibyte, false, {}), 120s);
    m_folder.write(QStringLiteral("state/rootfs/") + blocked, "in the way");
    atRest = heldBytes(blocked);
    try {
        runSync(container->create());
        ADD_FAILURE() << "mounted on a file";
    } catch (const MountError &error) {
        EXPECT_EQ(error.reason(), MountError::Reason::NotAFolder) << error.what();
    }
    expectReleased(blocked, atRest);
    ASSERT_TRUE(QFile::remove(rootMountPoint(blocked)));

    // A folder the user cannot write is not shared into a container, and says so.
    const QString rootsFolder = m_folder.filePath(QStringLiteral("roots"));
    ASSERT_TRUE(QDir().mkpath(rootsFolder));
    const QString refused = newId("refused");
    const auto bindRoots = [&](LinuxContainer::Configuration &configuration) {
        configuration.mounts.append(BindMount{rootsFolder, QStringLiteral("/srv/project"), false});
    };
    container = runSync(
        m_manager->createContainer(refused, m_webImage, 32 * mebibyte, true, bindRoots), 120s);
    atRest = heldBytes(refused);
    try {
        runSync(container->create());
        ADD_FAILURE() << "a root folder was shared";
    } catch (const core::FileError &error) {
        EXPECT_EQ(error.description(),
                  rootsFolder
                      + QStringLiteral(": User %1 cannot write to the folder.").arg(userId));
    }
    expectReleased(refused, atRest);

    // A link in place of a container folder is removed, never followed.
    const QString linked = newId("linked");
    m_folder.write(QStringLiteral("roots/keep"), "root's");
    ASSERT_TRUE(QFile::link(rootsFolder, m_manager->containerDirectory(linked)));
    EXPECT_EQ(reasonOf([&] { runSync(m_manager->deleteContainer(linked)); }),
              ContainerError::Reason::NotFound);
    EXPECT_FALSE(QFileInfo(m_manager->containerDirectory(linked)).isSymLink());
    EXPECT_EQ(core::readFile(rootsFolder + QStringLiteral("/keep")), QByteArray("root's"));

    // A first process that ends at once: the service, its subreaper, tells how.
    const QString quitting = newId("quitting");
    const auto exitAtOnce = [](LinuxContainer::Configuration &configuration) {
        configuration.process.arguments = QStringList{
            QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exit 3")};
    };
    container = runSync(
        m_manager->createContainer(quitting, m_webImage, 32 * mebibyte, false, exitAtOnce), 120s);
    runSync(container->create());
    runSync(container->start());
    EXPECT_TRUE(testing::pollUntil([&container] { return container->exitStatus().has_value(); }));
    EXPECT_EQ(container->exitStatus(), (ContainerExit{3, std::nullopt}));
    runSync(container->stop());
    expectReleased(quitting);

    // A wait that runs out; a second create of a created container.
    const QString web = newId("waiting");
    container
        = runSync(m_manager->createContainer(web, m_webImage, 32 * mebibyte, false, {}), 120s);
    EXPECT_TRUE(container->configuration().interfaces.isEmpty());
    runSync(container->create());
    const auto createAgain = [&] { runSync(container->create()); };
    EXPECT_EQ(reasonOf(createAgain), ContainerError::Reason::AlreadyCreated);
    runSync(container->start());
    const auto waitShortly = [&] { runSync(container->wait(200ms)); };
    EXPECT_EQ(reasonOf(waitShortly), ContainerError::Reason::TimedOut);
    runSync(container->stop());
    expectReleased(web);
}

// The administrator may take the user's subordinate ids away, or give some of them to another
// user, while the service runs: a start reads the files again, and is refused, naming the file
// and the lines, until the ids are recorded for the user alone again.
TEST_F(ContainerManagerRootTest, StartsOnlyOnSubordinateIdsRecordedForTheUserAlone)
{
    const QString id = newId("ids");
    const std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, m_webImage, 32 * mebibyte, false, {}), 120s);
    const QString subuid = m_folder.filePath(QStringLiteral("subuid"));
    const QString subgid = m_folder.filePath(QStringLiteral("subgid"));
    const QByteArray users = core::readFile(subuid);
    const QByteArray groups = core::readFile(subgid);
    const QByteArray overlapping
        = "carol:" + QByteArray::number(firstSubordinateIn(subgid) + 65534) + ":65536";
    struct Change
    {
        const char *name;
        QString file;
        QByteArray content;
        SubordinateIdError::Reason reason;
        QString says;
    };
    const Change changes[] = {
        {"taken away",
         subuid,
         "alice:100000:65536\n",
         SubordinateIdError::Reason::NotRecorded,
         QStringLiteral("(the user's lines there: none)")},
        {"given to another user too",
         subgid,
         groups + overlapping + '\n',
         SubordinateIdError::Reason::Overlapping,
         QStringLiteral("given to others there too: ") + QString::fromUtf8(overlapping)},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        m_folder.write(QFileInfo(change.file).fileName(), change.content);
        try {
            runSync(container->create());
            ADD_FAILURE() << "started";
            runSync(container->stop());
        } catch (const SubordinateIdError &error) {
            EXPECT_EQ(error.reason(), change.reason) << error.what();
            EXPECT_EQ(error.file(), change.file);
            EXPECT_TRUE(error.description().contains(change.says)) << error.what();
        }
        expectReleased(id);
        m_folder.write(QStringLiteral("subuid"), users);
        m_folder.write(QStringLiteral("subgid"), groups);
    }
    runSync(container->create());
    runSync(container->stop());
}

// An image's layers are unpacked into the new file system where only root reaches them: its
// root entry becomes the root folder of the file system, device nodes are left out, an ACL names
// the container's users and groups and none else, and a layer that writes more than the file
// system holds, or carries more in entries that are not written, stops the make, naming the
// image and the bound.
TEST_F(ContainerManagerRootTest, UnpacksWhereOnlyRootReachesAndBoundsWhatLayersWrite)
{
    const QString layer = m_folder.filePath(QStringLiteral("hostile/layer"));
    ASSERT_TRUE(QDir().mkpath(layer + QStringLiteral("/dev")));
    m_folder.write(QStringLiteral("hostile/layer/etc/hello"), "hello\n");
    ASSERT_EQ(::mknod(QFile::encodeName(layer + QStringLiteral("/dev/sda")).constData(),
                      S_IFBLK | 0660,
                      makedev(8, 0)),
              0);
    ASSERT_EQ(::chmod(QFile::encodeName(layer).constData(), 0777), 0);
    // Container user 33, and the host's group 42 and user 70000 if taken as they are.
    const QString shadow = m_folder.write(QStringLiteral("hostile/layer/etc/shadow"), "root:*:\n");
    const QByteArray acl = aclValue({{ACL_USER_OBJ, 6},
                                     {ACL_USER, 6, 33},
                                     {ACL_USER, 6, 70000},
                                     {ACL_GROUP_OBJ, 4},
                                     {ACL_GROUP, 4, 42},
                                     {ACL_MASK, 6},
                                     {ACL_OTHER, 0}});
    ASSERT_EQ(::setxattr(QFile::encodeName(shadow).constData(),
                         "system.posix_acl_access",
                         acl.constData(),
                         size_t(acl.size()),
                         0),
              0)
        << "ACLs are needed in " << m_folder.path().toStdString();
    m_registry->push(testing::buildOciLayout(
                         {layer},
                         testing::OciImageConfig{},
                         m_folder.filePath(QStringLiteral("hostile/layout")),
                         {QStringLiteral("--xattrs"), QStringLiteral("--xattrs-include=system.*")})
                         .folder,
                     QStringLiteral("tests/hostile:1"));
    const QString hostile = core::ImageReference::onRegistry(m_registry->host(),
                                                             QStringLiteral("tests/hostile"),
                                                             QStringLiteral("1"))
                                .toString();

    const QString id = newId("hostile");
    const std::unique_ptr<LinuxContainer> container
        = runSync(m_manager->createContainer(id, hostile, 32 * mebibyte, false, {}), 120s);
    const QString unpacking = m_folder.filePath(QStringLiteral("state/unpack"));
    const struct stat folder = statusOf(unpacking);
    EXPECT_EQ(folder.st_uid, 0U);
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    EXPECT_TRUE(QDir(unpacking).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

    const QString mounted = m_folder.filePath(QStringLiteral("mounted"));
    ASSERT_TRUE(QDir().mkpath(mounted));
    const LoopMount mounts;
    runSync(mounts.mount(
        container->rootFileSystemFile(), mounted, LoopMount::Access::ReadOnly, trusted()));
    const struct stat root = statusOf(mounted);
    EXPECT_EQ(root.st_mode & 07777, 0777U);
    EXPECT_EQ(root.st_uid, userId);
    EXPECT_EQ(core::readFile(mounted + QStringLiteral("/etc/hello")), QByteArray("hello\n"));
    EXPECT_FALSE(QFileInfo::exists(mounted + QStringLiteral("/dev/sda")));
    const quint32 firstUser = firstSubordinateIn(m_folder.filePath(QStringLiteral("subuid")));
    const quint32 firstGroup = firstSubordinateIn(m_folder.filePath(QStringLiteral("subgid")));
    EXPECT_GT(firstUser, 0U);
    EXPECT_GT(firstGroup, 0U);
    EXPECT_EQ(accessAclOf(mounted + QStringLiteral("/etc/shadow")),
              (AclEntries{{ACL_USER_OBJ, 6},
                          {ACL_USER, 6, firstUser + 32},
                          {ACL_GROUP_OBJ, 4},
                          {ACL_GROUP, 4, firstGroup + 41},
                          {ACL_MASK, 6},
                          {ACL_OTHER, 0}}));
    EXPECT_EQ(statusOf(mounted + QStringLiteral("/etc/shadow")).st_mode & 07777, 0660U);
    runSync(mounts.unmount(mounted));

    // Forty mebibytes of zeros, a few kibibytes compressed, for a 32 MiB file system: in a file,
    // and carried by a whiteout, which writes nothing but is read through all the same.
    struct Large
    {
        const char *file;
        const char *tag;
        const char *id;
    };
    for (const Large &item : {Large{"zeros", "1", "large"}, Large{".wh.zeros", "2", "carried"}}) {
        SCOPED_TRACE(item.file);
        const QString zeros = m_folder.filePath(QStringLiteral("large-%1/layer").arg(item.tag));
        ASSERT_TRUE(QDir().mkpath(zeros));
        m_folder.write(zeros.mid(m_folder.path().size() + 1) + u'/' + QLatin1String(item.file),
                       QByteArray(qsizetype{40} * 1024 * 1024, '\0'));
        m_registry->push(testing::buildOciLayout(
                             {zeros},
                             testing::OciImageConfig{},
                             m_folder.filePath(QStringLiteral("large-%1/layout").arg(item.tag)))
                             .folder,
                         QStringLiteral("tests/large:") + QLatin1String(item.tag));
        const QString large = core::ImageReference::onRegistry(m_registry->host(),
                                                               QStringLiteral("tests/large"),
                                                               QLatin1String(item.tag))
                                  .toString();
        const QString tooLarge = newId(item.id);
        try {
            runSync(m_manager->createContainer(tooLarge, large, 32 * mebibyte, false, {}), 120s);
            ADD_FAILURE() << "the layers were unpacked whole";
        } catch (const LayerError &error) {
            // The bound is what the new file system holds, a little less than its size.
            EXPECT_EQ(error.reason(), LayerError::Reason::TooLarge) << error.what();
            EXPECT_TRUE(
                error.description().contains(QStringLiteral("unpacking the image ") + large
                                             + QStringLiteral(" would write more than the ")))
                << error.what();
            EXPECT_TRUE(error.layerFile().endsWith(QStringLiteral(" of ") + large)) << error.what();
        }
        expectNothingLeft(tooLarge, 0);
        EXPECT_TRUE(
            QDir(unpacking).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }
}

TEST_F(ContainerManagerRootTest, ServesHttpsThroughCaddyInFrontOfAnotherContainer)
{
    ASSERT_TRUE(QFileInfo::exists(QString::fromLatin1(testing::TestImages::caddyPath)))
        << "caddy is needed";
    m_registry->push(testing::TestImages::caddy(m_folder.filePath(QStringLiteral("images"))).folder,
                     QStringLiteral("tests/caddy:1"));
    const QString caddyImage = core::ImageReference::onRegistry(m_registry->host(),
                                                                QStringLiteral("tests/caddy"),
                                                                QStringLiteral("1"))
                                   .toString();

    const QString webId = newId("app");
    std::unique_ptr<LinuxContainer> web
        = runSync(m_manager->createContainer(webId, m_webImage, 32 * mebibyte, true, {}), 120s);
    const QHostAddress webAddress = web->configuration().interfaces.first().ipv4Address;
    runSync(web->create());
    runSync(web->start());

    // The proxy's certificate authority lands in a folder shared from the user's side.
    const QString shared = m_runtime + QStringLiteral("/volumes/https/caddy");
    makeUsers(m_runtime + QStringLiteral("/volumes"));
    makeUsers(m_runtime + QStringLiteral("/volumes/https"));
    makeUsers(shared);
    const QString proxyId = newId("https");
    const auto configureProxy = [&](LinuxContainer::Configuration &configuration) {
        configuration.process.environment.append(QStringLiteral("SITE=app.tavolen.test"));
        configuration.process.environment.append(
            QStringLiteral("UPSTREAM=%1:80").arg(webAddress.toString()));
        configuration.mounts.append(BindMount{shared, QStringLiteral("/data/caddy"), false});
    };
    std::unique_ptr<LinuxContainer> proxy = runSync(
        m_manager->createContainer(proxyId, caddyImage, 128 * mebibyte, true, configureProxy),
        120s);
    const QHostAddress proxyAddress = proxy->configuration().interfaces.first().ipv4Address;
    EXPECT_NE(proxyAddress, webAddress);
    runSync(proxy->create());
    runSync(proxy->start());

    const QString authority = shared + QStringLiteral("/pki/authorities/local/root.crt");
    QElapsedTimer clock;
    clock.start();
    QByteArray page;
    QByteArray curlErrors;
    while (clock.elapsed() < testing::generousDeadline.count()
           && !page.contains("Tavolen test page")) {
        if (QFileInfo::exists(authority)) {
            QProcess curl;
            curl.start(QStringLiteral("curl"),
                       {QStringLiteral("--silent"),
                        QStringLiteral("--show-error"),
                        QStringLiteral("--max-time"),
                        QStringLiteral("5"),
                        QStringLiteral("--cacert"),
                        authority,
                        QStringLiteral("--resolve"),
                        QStringLiteral("app.tavolen.test:443:") + proxyAddress.toString(),
                        QStringLiteral("https://app.tavolen.test/index.html")});
            curl.waitForFinished(10000);
            page = curl.readAllStandardOutput();
            curlErrors = curl.readAllStandardError();
        }
        QThread::msleep(100);
    }
    EXPECT_TRUE(page.contains("Tavolen test page"))
        << curlErrors.toStdString() << core::readFile(proxy->bootLogPath()).toStdString();

    runSync(proxy->signal(SIGTERM));
    runSync(proxy->wait(testing::generousDeadline));
    runSync(proxy->stop());
    runSync(web->stop());
    EXPECT_TRUE(QFileInfo::exists(authority));
    EXPECT_EQ(notTheUsers(m_runtime), QStringList());
    runSync(m_manager->deleteContainer(proxyId));
    runSync(m_manager->deleteContainer(webId));
    expectNothingLeft(proxyId, 0);
    expectNothingLeft(webId, 0);
}

} // namespace

} // namespace tavolen::containers
