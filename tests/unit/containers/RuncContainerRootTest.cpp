/*
 * Drives real runc containers as root through their whole lifecycle and checks what runc itself
 * reports. SetUp works in a fixed order: save the thread's network namespace and unshare a new
 * one, install the runtime resources, mount their init file system, build the busybox tree and
 * only then resolve runc from the installed files. prepare writes an OCI bundle for a shell script
 * and records the id, and containerFor builds a fresh RuncContainer over the shared state folder.
 * TearDown undoes SetUp in reverse: it removes the recorded containers, unmounts the init folder
 * and restores the namespace. A last test checks that the installer gives every installed path to
 * the owner of the data folder it installs into.
 */
#include "containers/CgroupSupport.h"
#include "containers/OciBundle.h"
#include "containers/RuncContainer.h"
#include "containers/RuntimeResourceInstaller.h"
#include "core/CommandRunner.h"
#include "core/Files.h"

#include "support/BusyboxRootfs.h"
#include "support/HostProbes.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <optional>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

using namespace std::chrono_literals;

constexpr quint16 httpPort = 8080;

using testing::processGone;
using testing::runProgram;
using testing::waitForFileToContain;

QByteArray httpGet(quint16 port)
{
    return testing::httpGet(QHostAddress(QHostAddress::LocalHost), port);
}

// Runs real containers with runc from a busybox root file system folder, with the runtime
// resources installed into a temporary runtime directory and the init file system
// loop-mounted. The test thread moves into a network namespace of its own, which the
// containers join, so their traffic never leaves it.
class RuncContainerRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without root the fixture is skipped; TearDown then finds no recorded container, no mount
        // and no saved descriptor, so it does nothing.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "running containers needs root";
        }
        ASSERT_TRUE(testing::BusyboxRootfs::available()) << "busybox-static is needed";

        // The thread's current network namespace is kept open so TearDown can setns back into it;
        // unshare below changes only this thread's namespace.
        m_originalNetwork = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_originalNetwork, 0);
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        bringUpLoopback();
        // The per-task path names this thread's namespace; /proc/<pid>/ns/net would name the main
        // thread's namespace, which unshare did not change.
        m_networkNamespace
            = QStringLiteral("/proc/%1/task/%2/ns/net").arg(::getpid()).arg(::gettid());

        m_runtime = m_folder.filePath(QStringLiteral("runtime"));
        // Installs the runtime resources, allowing up to 120 seconds; the init file system image
        // and the runc program used below come from this runtime folder.
        testing::runSync(RuntimeResourceInstaller(std::make_shared<core::CommandRunner>(),
                                                  m_runtime,
                                                  RuntimeResourceInstaller::systemSources())
                             .install(),
                         120s);
        m_initDirectory = m_folder.filePath(QStringLiteral("init"));
        ASSERT_TRUE(QDir().mkpath(m_initDirectory));
        // Loop-mounts the installed init file system read-only, without device files or setuid,
        // onto the folder that OciBundle is later given.
        ASSERT_EQ(runProgram(QStringLiteral("mount"),
                             {QStringLiteral("-t"),
                              QStringLiteral("ext4"),
                              QStringLiteral("-o"),
                              QStringLiteral("loop,ro,nodev,nosuid"),
                              m_runtime + QStringLiteral("/initfs/initfs.ext4"),
                              m_initDirectory}),
                  0);
        // Set only after the mount succeeded, so TearDown never unmounts a folder that was not
        // mounted.
        m_initMounted = true;
        ASSERT_TRUE(testing::BusyboxRootfs::build(m_folder.filePath(QStringLiteral("rootfs"))));
        // runc is resolved from the file that kernelFileName names in the runtime's kernels
        // folder; resolve throws for a file it does not accept, which ends SetUp.
        m_runc = RuncProgram::resolve(m_runtime + QStringLiteral("/kernels/")
                                      + RuntimeResourceInstaller::kernelFileName);
        m_stateDirectory = m_folder.filePath(QStringLiteral("state"));
    }

    void TearDown() override
    {
        // Each container recorded by prepare or by a test is removed; an error is reported and the
        // loop goes on, so the later containers, the mount and the namespace are still cleaned up.
        for (const QString &id : std::as_const(m_containers)) {
            try {
                RuncContainer container = containerFor(id);
                testing::runSync(container.remove());
            } catch (const std::exception &error) {
                ADD_FAILURE() << "tear down of " << id.toStdString() << ": " << error.what();
            }
        }
        // When a plain umount fails, for example because the mount is still busy, umount -l
        // detaches it lazily.
        if (m_initMounted && runProgram(QStringLiteral("umount"), {m_initDirectory}) != 0) {
            runProgram(QStringLiteral("umount"), {QStringLiteral("-l"), m_initDirectory});
        }
        if (m_originalNetwork >= 0) {
            // Returns the thread to the namespace it had before SetUp, then closes the saved
            // descriptor.
            EXPECT_EQ(::setns(m_originalNetwork, CLONE_NEWNET), 0);
            ::close(m_originalNetwork);
        }
    }

    static void bringUpLoopback()
    {
        // Must return void because ASSERT_* returns from the function it is in; any socket serves
        // as a handle for the interface ioctls.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ifreq request{};
        // The value-initialised request keeps a terminating zero after the copied name.
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // Reads the current flags first, so that setting IFF_UP keeps all the others.
        EXPECT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        EXPECT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
        ::close(fd);
    }

    [[nodiscard]] QString directoryFor(const QString &id) const
    {
        return m_folder.filePath(QStringLiteral("containers/") + id);
    }

    [[nodiscard]] RuncContainer containerFor(const QString &id) const
    {
        return RuncContainer(std::make_shared<core::CommandRunner>(),
                             *m_runc,
                             m_stateDirectory,
                             id,
                             directoryFor(id));
    }

    // Writes the bundle of a container whose sh runs `script`; the container is removed at
    // tear down.
    RuncContainer prepare(const QString &id, const QString &script)
    {
        // Recorded before anything else, so TearDown removes the container even if writing the
        // bundle or a later step fails.
        m_containers.append(id);
        EXPECT_TRUE(QDir().mkpath(directoryFor(id)));
        // With this configuration the script `echo "$GREETING from $(hostname) in $(pwd)"` prints
        // "hello from <id> in /www".
        ContainerConfiguration configuration;
        configuration.hostname = id;
        configuration.process.arguments
            = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), script};
        configuration.process.environment = QStringList{QStringLiteral("GREETING=hello")};
        configuration.process.workingDirectory = QStringLiteral("/www");
        configuration.cpus = 1;
        configuration.memoryInBytes = 64ULL * 1024 * 1024;
        configuration.networkNamespacePath = m_networkNamespace;
        configuration.resolvConf = "nameserver 127.0.0.1\n";
        configuration.rootFileSystemPath = m_folder.filePath(QStringLiteral("rootfs"));
        // The bundle also points at the mounted init folder and carries the cgroup support
        // detected on this host.
        OciBundle(id, configuration, m_initDirectory, CgroupSupport::detect())
            .write(directoryFor(id));
        return containerFor(id);
    }

    [[nodiscard]] qint64 pidOf(const QString &id) const
    {
        // Calls runc directly with the same --root as the containers; if the output is not JSON or
        // has no pid, toInteger gives 0.
        QByteArray output;
        runProgram(m_runc->path(),
                   {QStringLiteral("--root"), m_stateDirectory, QStringLiteral("state"), id},
                   &output);
        return QJsonDocument::fromJson(output).object()[QStringLiteral("pid")].toInteger();
    }

    testing::TemporaryFolder m_folder;
    // Filled at the end of SetUp, after the runtime resources it comes from are installed.
    std::optional<RuncProgram> m_runc;
    QString m_runtime;
    QString m_initDirectory;
    QString m_stateDirectory;
    QString m_networkNamespace;
    QStringList m_containers;
    // Stays -1 until SetUp has saved the original namespace; TearDown restores it only when the
    // value is not negative.
    int m_originalNetwork = -1;
    bool m_initMounted = false;
};

TEST_F(RuncContainerRootTest, ServesThenStopsOnSigtermThroughTini)
{
    const QString id = QStringLiteral("tavolen-root-web");
    // For this id the shell first prints "hello from tavolen-root-web in /www" to the boot log,
    // then execs httpd in the foreground on port 8080, so httpd takes over the shell's process.
    RuncContainer container
        = prepare(id,
                  QStringLiteral("echo \"$GREETING from $(hostname) in $(pwd)\"; "
                                 "exec httpd -f -p %1 -h /www")
                      .arg(httpPort));
    EXPECT_EQ(testing::runSync(container.state()), RuncContainerState::Absent);
    testing::runSync(container.create());
    EXPECT_EQ(testing::runSync(container.state()), RuncContainerState::Created);
    testing::runSync(container.start());
    EXPECT_EQ(testing::runSync(container.state()), RuncContainerState::Running);

    EXPECT_TRUE(
        waitForFileToContain(container.bootLogPath(), "hello from tavolen-root-web in /www\n"));
    EXPECT_TRUE(httpGet(httpPort).contains("Tavolen test page"));
    // A 200 ms wait must time out and give false while httpd keeps running.
    EXPECT_FALSE(testing::runSync(container.wait(200ms)));
    const qint64 pid = pidOf(id);
    ASSERT_GT(pid, 0);

    // Another object, as after a restart of the service, finds the same container. busybox
    // httpd as a container's first process ignores SIGTERM; under tini it ends at once.
    RuncContainer later = containerFor(id);
    EXPECT_EQ(testing::runSync(later.state()), RuncContainerState::Running);
    testing::runSync(later.signal(SIGTERM));
    // The outer deadline of runSync is 10 seconds longer than the container's own wait, so the
    // wait gives its answer first.
    EXPECT_TRUE(
        testing::runSync(later.wait(testing::generousDeadline), testing::generousDeadline + 10s));
    EXPECT_EQ(testing::runSync(later.state()), RuncContainerState::Stopped);

    // stop on a container that has already stopped still deletes it: afterwards runc knows nothing
    // of it and its entry in the state folder is gone.
    testing::runSync(later.stop(5s));
    EXPECT_EQ(testing::runSync(later.state()), RuncContainerState::Absent);
    EXPECT_FALSE(QFileInfo::exists(m_stateDirectory + u'/' + id));
    // The process may take a moment to leave the host's process table, hence the polling.
    EXPECT_TRUE(testing::pollUntil([pid] { return processGone(pid); }));
    // The boot log outlives the container.
    EXPECT_TRUE(core::readFile(container.bootLogPath()).contains("hello from tavolen-root-web"));
}

TEST_F(RuncContainerRootTest, PassesSignalsAndForcesAStopWhenSigtermIsIgnored)
{
    const QString id = QStringLiteral("tavolen-root-stubborn");
    // The shell echoes on USR1 and ignores TERM; waiting on a background sleep lets the USR1 trap
    // run at once rather than after the current sleep ends.
    RuncContainer container = prepare(id,
                                      QStringLiteral("trap 'echo got USR1' USR1; trap '' TERM; "
                                                     "echo ready; "
                                                     "while true; do sleep 1 & wait $!; done"));
    testing::runSync(container.create());
    testing::runSync(container.start());
    ASSERT_TRUE(waitForFileToContain(container.bootLogPath(), "ready\n"));
    const qint64 pid = pidOf(id);

    testing::runSync(container.signal(SIGUSR1));
    EXPECT_TRUE(waitForFileToContain(container.bootLogPath(), "got USR1\n"));
    testing::runSync(container.signal(SIGTERM));
    // TERM is ignored, so after 300 ms the container is still running.
    EXPECT_FALSE(testing::runSync(container.wait(300ms)));

    // stop must end the container anyway once its 300 ms grace has passed, leaving runc without
    // it.
    testing::runSync(container.stop(300ms));
    EXPECT_EQ(testing::runSync(container.state()), RuncContainerState::Absent);
    EXPECT_TRUE(testing::pollUntil([pid] { return processGone(pid); }));

    // A stopped container can be created and started again from the same bundle.
    testing::runSync(container.create());
    testing::runSync(container.start());
    EXPECT_EQ(testing::runSync(container.state()), RuncContainerState::Running);
    testing::runSync(container.remove());
    EXPECT_EQ(testing::runSync(container.state()), RuncContainerState::Absent);
}

TEST_F(RuncContainerRootTest, FailedCreateSaysWhyAndLeavesNothing)
{
    const QString id = QStringLiteral("tavolen-root-broken");
    // Recorded by hand because prepare, which writes the bundle, is not used here, so the folder
    // has no config.json.
    m_containers.append(id);
    ASSERT_TRUE(QDir().mkpath(directoryFor(id)));
    RuncContainer container = containerFor(id);
    try {
        testing::runSync(container.create());
        FAIL() << "created without config.json";
    } catch (const RuncError &error) {
        // runc's own reason, which must mention config.json, follows the fixed prefix that names
        // the operation and the id.
        EXPECT_TRUE(error.description().startsWith(QStringLiteral(
            "The container runtime could not create container tavolen-root-broken: ")))
            << error.what();
        EXPECT_TRUE(error.description().contains(QStringLiteral("config.json"))) << error.what();
    }
    EXPECT_EQ(testing::runSync(container.state()), RuncContainerState::Absent);
    // Stopping a container that is absent must not throw.
    testing::runSync(container.stop(100ms));
}

TEST(RuntimeResourceInstallerRoot, GivesEverythingToTheRuntimeDirectoryOwner)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    const testing::TemporaryFolder folder;
    // Used only as a uid and gid that differ from root's.
    constexpr uid_t nobody = 65534;
    const QString data = folder.filePath(QStringLiteral("home/.local/share"));
    ASSERT_TRUE(QDir().mkpath(data));
    // The data folder belongs to nobody before the install, and the installer is expected to hand
    // everything it makes under it to that owner.
    ASSERT_EQ(::chown(QFile::encodeName(data).constData(), nobody, nobody), 0);

    const QString runtime = data + QStringLiteral("/Tavolen/Runtime");
    testing::runSync(RuntimeResourceInstaller(std::make_shared<core::CommandRunner>(),
                                              runtime,
                                              RuntimeResourceInstaller::systemSources())
                         .install(),
                     120s);

    // The Tavolen folder made between the data folder and the runtime folder is checked too, along
    // with every entry below the runtime, hidden and system ones included.
    QStringList paths{data + QStringLiteral("/Tavolen"), runtime};
    QDirIterator entries(runtime,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        paths.append(entries.next());
    }
    // At least eight paths, so an install that made almost nothing cannot pass by leaving little
    // to check.
    EXPECT_GE(paths.size(), 8);
    for (const QString &path : std::as_const(paths)) {
        struct stat info
        {};
        // lstat checks each symbolic link itself rather than its target.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        EXPECT_EQ(info.st_uid, nobody) << path.toStdString();
        EXPECT_EQ(info.st_gid, nobody) << path.toStdString();
    }
}

} // namespace

} // namespace tavolen::containers
