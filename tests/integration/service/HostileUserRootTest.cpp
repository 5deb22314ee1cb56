// What a served user who means harm can do to the real service program, tried as they would: the
// service serves the testbed's user and runs their project's containers with the real engine and
// the test images inside the testbed's network namespace, asked over its socket as the
// application asks it.
#include "containers/AddressLeases.h"
#include "containers/BridgeNetwork.h"
#include "containers/ContainerResolvConf.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/StoredEnvironmentPackage.h"
#include "runtime/TavolenDevelopmentRuntime.h"

#include "integration/service/RuntimeServiceFixture.h"
#include "support/AttachedFileSystem.h"
#include "support/HostProbes.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/ProcessTable.h"
#include "support/RunSync.h"
#include "support/RuntimeTestbed.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <limits>
#include <map>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavolen::testing {

namespace {

using namespace std::chrono_literals;
using protocol::TavolenRuntimeServiceRequest;
using protocol::TavolenRuntimeServiceResponse;
using runtime::TavolenDevelopmentRuntime;

// Generous: the tests also run under the sanitizers.
constexpr auto startDeadline = 300s;

std::string shown(const TavolenRuntimeServiceResponse &response)
{
    return protocol::encode(response).toStdString();
}

bool completed(const TavolenRuntimeServiceResponse &response)
{
    return std::holds_alternative<TavolenRuntimeServiceResponse::Completed>(response.value);
}

// The message of a failure; empty for any other reply.
QString failureOf(const TavolenRuntimeServiceResponse &response)
{
    const auto *failure = std::get_if<TavolenRuntimeServiceResponse::Failure>(&response.value);
    return failure != nullptr ? failure->message : QString();
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a link of /proc says (QFile::symLinkTarget makes "mnt:[1]" a path).
QByteArray linkOf(const QString &path)
{
    QByteArray target(4096, '\0');
    const ssize_t length
        = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    return target.left(std::max<ssize_t>(length, 0));
}

struct stat statusOf(const QString &path)
{
    struct stat status
    {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status;
}

// The mount points below `folder` in a mount table (/proc/PID/mountinfo).
QStringList mountPointsBelow(const QByteArray &table, const QString &folder)
{
    QStringList found;
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4].startsWith(QFile::encodeName(folder) + '/')) {
            found.append(QFile::decodeName(fields[4]));
        }
    }
    return found;
}

// How many of the process's descriptors are open on `file`.
qsizetype descriptorsOn(qint64 pid, const QString &file)
{
    const QString target = QFileInfo(file).canonicalFilePath();
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    const QStringList entries
        = descriptors.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    return std::count_if(entries.cbegin(), entries.cend(), [&](const QString &entry) {
        return QFileInfo(descriptors.filePath(entry)).symLinkTarget() == target;
    });
}

// Holds the open of `file` that `process` makes while it has the file open already (a second
// look at it, from another of its threads) until release(); every other open of the file, by
// anyone, goes through at once. Through fanotify's permission events, which root may ask for.
class SecondOpenHold
{
public:
    SecondOpenHold(QString file, qint64 process)
        : m_file(std::move(file))
        , m_process(process)
        , m_events(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC))
    {
        EXPECT_TRUE(m_events.valid()) << std::strerror(errno);
        EXPECT_EQ(::pipe2(m_wake.data(), O_CLOEXEC), 0);
        EXPECT_EQ(::fanotify_mark(m_events.get(),
                                  FAN_MARK_ADD,
                                  FAN_OPEN_PERM,
                                  AT_FDCWD,
                                  QFile::encodeName(m_file).constData()),
                  0)
            << std::strerror(errno);
        m_answering = std::thread([this] { answer(); });
    }
    SecondOpenHold(const SecondOpenHold &) = delete;
    SecondOpenHold &operator=(const SecondOpenHold &) = delete;
    ~SecondOpenHold()
    {
        m_ending = true;
        release();
        m_answering.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    // Whether an open waits now.
    [[nodiscard]] bool holding() const { return m_holding; }
    // Lets the held open go on, and every later one.
    void release()
    {
        m_released = true;
        (void)!::write(m_wake[1], "w", 1);
    }

private:
    void answer()
    {
        const auto allow = [this](int file) {
            const fanotify_response response{file, FAN_ALLOW};
            (void)!::write(m_events.get(), &response, sizeof response);
            ::close(file);
        };
        int held = -1;
        while (!m_ending) {
            std::array<pollfd, 2> ready{{{m_events.get(), POLLIN, 0}, {m_wake[0], POLLIN, 0}}};
            if (::poll(ready.data(), ready.size(), -1) < 0) {
                continue;
            }
            if ((ready[1].revents & POLLIN) != 0) {
                char drained = 0;
                (void)!::read(m_wake[0], &drained, 1);
            }
            if (held >= 0 && m_released) {
                allow(held);
                held = -1;
                m_holding = false;
            }
            if ((ready[0].revents & POLLIN) == 0) {
                continue;
            }
            alignas(fanotify_event_metadata) std::array<char, 4096> buffer{};
            ssize_t length = ::read(m_events.get(), buffer.data(), buffer.size());
            // fanotify's own records, in a buffer aligned for them, which FAN_EVENT_NEXT reaches
            // through a cast from char.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-align"
            for (auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer.data());
                 length > 0 && FAN_EVENT_OK(event, length);
                 event = FAN_EVENT_NEXT(event, length)) {
                if (held < 0 && !m_released && event->pid == m_process
                    && descriptorsOn(m_process, m_file) > 0) {
                    held = event->fd;
                    m_holding = true;
                } else {
                    allow(event->fd);
                }
            }
#pragma GCC diagnostic pop
        }
        if (held >= 0) {
            allow(held);
        }
    }

    QString m_file;
    qint64 m_process;
    core::FileDescriptor m_events;
    std::array<int, 2> m_wake{-1, -1};
    std::atomic<bool> m_holding = false;
    std::atomic<bool> m_released = false;
    std::atomic<bool> m_ending = false;
    std::thread m_answering;
};

// The files of every loop device that lie on the file system holding `folder`.
QStringList loopFilesOn(const QString &folder)
{
    const struct stat holder = statusOf(folder);
    QByteArray listed;
    EXPECT_EQ(runProgram(QStringLiteral("losetup"),
                         {QStringLiteral("--list"),
                          QStringLiteral("--noheadings"),
                          QStringLiteral("--output"),
                          QStringLiteral("BACK-MAJ:MIN,BACK-FILE")},
                         &listed),
              0);
    const QByteArray device
        = QByteArray::number(major(holder.st_dev)) + ':' + QByteArray::number(minor(holder.st_dev));
    QStringList found;
    for (const QByteArray &line : listed.split('\n')) {
        const QByteArray fields = line.simplified();
        if (fields.startsWith(device + ' ')) {
            found.append(QString::fromUtf8(fields));
        }
    }
    return found;
}

class HostileUserRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::optional<QString> reason = RuntimeTestbed::unavailableReason()) {
            GTEST_SKIP() << reason->toStdString();
        }
        m_testbed.emplace();
        m_project = m_testbed->project();
    }

    void TearDown() override
    {
        m_service.reset();
        if (m_testbed) {
            // Containers a failed test left running end with it.
            for (const QString &id : containersOfTheUser()) {
                (void)runProgram(QStringLiteral("runc"),
                                 {QStringLiteral("--root"),
                                  runcState(),
                                  QStringLiteral("delete"),
                                  QStringLiteral("--force"),
                                  id});
            }
            unmountBelow(m_testbed->stateDirectory());
        }
        m_testbed.reset();
    }

    [[nodiscard]] QString runcState() const
    {
        return m_testbed->stateDirectory() + QStringLiteral("/runc");
    }
    // The containers runc knows for the testbed's user, whatever any service says.
    [[nodiscard]] QStringList containersOfTheUser() const
    {
        QByteArray listed;
        (void)runProgram(QStringLiteral("runc"),
                         {QStringLiteral("--root"),
                          runcState(),
                          QStringLiteral("list"),
                          QStringLiteral("--quiet")},
                         &listed);
        return QString::fromUtf8(listed).split(u'\n', Qt::SkipEmptyParts);
    }

    // The service for the testbed's user, as the application registers it, ending the one
    // before. `anchor` empty: the testbed's trusted folder.
    void startService(RuntimeServiceStart start = {}, const QString &anchor = {})
    {
        m_service.reset();
        if (start.runtimeDirectory.isEmpty()) {
            start.runtimeDirectory = m_testbed->paths().root;
        }
        m_service.emplace(QStringList{QStringLiteral("--user"),
                                      QString::number(m_testbed->userId()),
                                      QStringLiteral("--trusted-file-system-anchor"),
                                      anchor.isEmpty() ? m_testbed->trustedFolder() : anchor,
                                      QStringLiteral("--application-folder"),
                                      testProgramFolder()},
                          std::move(start));
    }

    [[nodiscard]] QCoro::Task<TavolenRuntimeServiceResponse>
    ask(TavolenRuntimeServiceRequest request) const
    {
        servicelink::TavolenRuntimeServiceSocketClient client(m_service->socketPath());
        co_return co_await client.send(std::move(request));
    }
    TavolenRuntimeServiceResponse start(const core::Project &project) const
    {
        return runSync(ask({TavolenRuntimeServiceRequest::Start{project}}), startDeadline);
    }
    TavolenRuntimeServiceResponse stop(const core::Project &project) const
    {
        return runSync(ask({TavolenRuntimeServiceRequest::Stop{project}}), startDeadline);
    }
    // The address the project's local domain maps to; null when there is none.
    [[nodiscard]] QHostAddress proxyAddress(const core::Project &project) const
    {
        const TavolenRuntimeServiceResponse answer
            = runSync(ask({TavolenRuntimeServiceRequest::Host{project}}));
        const auto *host = std::get_if<TavolenRuntimeServiceResponse::Host>(&answer.value);
        return host != nullptr ? QHostAddress(host->address.value_or(QString())) : QHostAddress();
    }
    [[nodiscard]] std::optional<core::ProjectState::Case>
    stateKind(const core::Project &project) const
    {
        const TavolenRuntimeServiceResponse answer
            = runSync(ask({TavolenRuntimeServiceRequest::State{project}}));
        const auto *state = std::get_if<TavolenRuntimeServiceResponse::State>(&answer.value);
        return state != nullptr ? std::optional(state->state.kind()) : std::nullopt;
    }
    // Gives the host a route over the /16 around `address`'s network through an uplink of the
    // testbed's namespace, as a VPN would; the route as the service's log names it.
    [[nodiscard]] static QString routeOver(const QHostAddress &address)
    {
        const QString over
            = containers::Ipv4Subnet(address.toIPv4Address() & 0xFFFF0000U, 16).toString();
        const QString uplink = QString::fromLatin1(uplinkName);
        EXPECT_TRUE(addUplink());
        EXPECT_TRUE(addRouteViaUplink(over));
        return QStringLiteral("route %1 via 192.0.2.2 dev %2").arg(over, uplink);
    }
    // Starts the service with its log kept, then the testbed's project; the project's proxy's
    // address, null when there is none.
    [[nodiscard]] QHostAddress startProjectLogged()
    {
        RuntimeServiceStart logged;
        logged.keepStandardError = true;
        startService(std::move(logged));
        const TavolenRuntimeServiceResponse started = start(m_project);
        EXPECT_TRUE(completed(started)) << shown(started);
        return proxyAddress(m_project);
    }
    // The log's line for the stop of `project` when the service gave way.
    [[nodiscard]] static QString givingWayStop(const core::Project &project)
    {
        return QStringLiteral("stop for project %1, giving way: completed")
            .arg(project.id.toString(QUuid::WithoutBraces));
    }

    // Starts and stops the project once: its images are pulled and its root file systems and
    // templates made.
    void runOnce(RuntimeServiceStart serviceStart = {})
    {
        startService(std::move(serviceStart));
        const TavolenRuntimeServiceResponse started = start(m_project);
        ASSERT_TRUE(completed(started)) << shown(started);
        const TavolenRuntimeServiceResponse stopped = stop(m_project);
        ASSERT_TRUE(completed(stopped)) << shown(stopped);
    }

    // Copies the runtime directory, owners and holes kept, to "Tavolen" in `folder`; the copy.
    [[nodiscard]] QString copyRuntimeOnto(const QString &folder) const
    {
        const QString copy = folder + QStringLiteral("/Tavolen");
        EXPECT_EQ(runProgram(QStringLiteral("cp"),
                             {QStringLiteral("-a"),
                              QStringLiteral("--sparse=always"),
                              m_testbed->paths().root,
                              copy}),
                  0);
        return copy;
    }

    [[nodiscard]] QString rootFileSystemOf(const QString &container) const
    {
        return m_testbed->paths().root + QStringLiteral("/images/containers/") + container
               + QStringLiteral("/rootfs.ext4");
    }

    std::optional<RuntimeTestbed> m_testbed;
    core::Project m_project;
    std::optional<RuntimeServiceProcess> m_service;
};

TEST_F(HostileUserRootTest, AnImageOnAFileSystemTheUserAttachedIsNeverMounted)
{
    ASSERT_NO_FATAL_FAILURE(runOnce());
    m_service.reset();

    // The user's runtime directory moved onto an image file of theirs that udisks attached and
    // mounted for them, and reached through a link to it (of a folder above: the runtime
    // directory itself is never a link). They wrote every owner on it: its root
    // file systems are root's with mode 0600 and one name, as they forge them with debugfs
    // (copied here by root, which keeps the owners).
    // Large enough that the database's image of 4 GiB could fill up there and leave what the
    // service keeps free: what refuses it is where it lies.
    const QString scratch = m_testbed->scratchFolder();
    const AttachedFileSystem stick(scratch + QStringLiteral("/stick.img"),
                                   scratch + QStringLiteral("/media/stick"),
                                   qint64{8} << 30);
    ASSERT_EQ(stick.failure(), QString());
    const QString moved = copyRuntimeOnto(stick.mountPoint());
    const QString image = moved + QStringLiteral("/images/containers/")
                          + TavolenDevelopmentRuntime::baseContainerID(m_project)
                          + QStringLiteral("/rootfs.ext4");
    ASSERT_EQ(statusOf(image).st_uid, 0U);
    const QString linked = scratch + QStringLiteral("/share");
    ASSERT_TRUE(QFile::link(stick.mountPoint(), linked));
    RuntimeServiceStart onTheStick;
    onTheStick.runtimeDirectory = linked + QStringLiteral("/Tavolen");
    startService(onTheStick);

    const TavolenRuntimeServiceResponse refused = start(m_project);
    const QString message = failureOf(refused);
    EXPECT_TRUE(message.contains(stick.mountPoint()) && message.contains(stick.device()))
        << shown(refused);
    EXPECT_TRUE(message.contains(m_testbed->trustedFolder())) << shown(refused);
    // No loop device holds a file of the stick, and the service mounted no root file system.
    EXPECT_EQ(loopFilesOn(stick.mountPoint()), QStringList());
    EXPECT_EQ(mountPointsBelow(
                  contentOf(QStringLiteral("/proc/%1/mountinfo").arg(m_service->processId())),
                  m_testbed->stateDirectory() + QStringLiteral("/rootfs")),
              QStringList());
    m_service.reset();
}

bool writeTo(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A stand-in for e2fsck, first on the service's PATH: it notes how it was started into `notes`,
// leaves a child in the background and another in a session of its own, and runs the real
// e2fsck.
void writeStandInChecker(const QString &path, const QString &notes)
{
    const QString checker = QStandardPaths::findExecutable(
        QStringLiteral("e2fsck"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    ASSERT_FALSE(checker.isEmpty());
    QFile script(path);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\n"
                                "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
                                "notes='%1'\n"
                                "id -u >\"$notes/user\"\n"
                                "id -G >>\"$notes/user\"\n"
                                "readlink /proc/$$/ns/mnt >\"$notes/namespace\"\n"
                                "cat /proc/$$/stat >\"$notes/stat\"\n"
                                "cat /proc/$$/limits >\"$notes/limits\"\n"
                                "umask >\"$notes/umask\"\n"
                                "ionice -p $$ >\"$notes/ionice\"\n"
                                "cat /proc/$$/oom_score_adj >\"$notes/oom\"\n"
                                // cat's own, which it has from the shell: the shell's
                                // blocks every signal while it waits for cat.
                                "cat /proc/self/status >\"$notes/status\"\n"
                                "tr '\\0' '\\n' </proc/$$/environ >\"$notes/environ\"\n"
                                "cat /proc/$$/mountinfo >\"$notes/mountinfo\"\n"
                                "sleep 600 </dev/null >/dev/null 2>&1 &\n"
                                "echo $! >\"$notes/child\"\n"
                                "setsid sleep 600 </dev/null >/dev/null 2>&1 &\n"
                                "left=$!\n"
                                "until [ \"$(cut -d' ' -f6 /proc/$left/stat)\" = $left ]; do\n"
                                "    sleep 0.01\n"
                                "done\n"
                                "echo $left >\"$notes/session-child\"\n"
                                "exec '%2' \"$@\"\n")
                     .arg(notes, checker)
                     .toUtf8());
    script.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
}

// The soft and hard value of each limit in /proc/PID/limits, by name ("Max open files"),
// "unlimited" as the largest value.
using Limits = std::map<QByteArray, std::pair<quint64, quint64>>;
Limits limitsIn(const QByteArray &table)
{
    const auto value = [](const QByteArray &text) {
        return text == "unlimited" ? std::numeric_limits<quint64>::max() : text.toULongLong();
    };
    // "%-25s %-20s %-20s %-10s", under a heading.
    Limits limits;
    for (const QByteArray &line : table.split('\n').mid(1)) {
        if (!line.isEmpty()) {
            limits[line.left(25).trimmed()]
                = {value(line.mid(26, 20).trimmed()), value(line.mid(47, 20).trimmed())};
        }
    }
    return limits;
}

// The line of /proc/PID/status that starts with `name` ("SigIgn:").
QByteArray statusLine(const QByteArray &status, const QByteArray &name)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(name)) {
            return line;
        }
    }
    return {};
}

TEST_F(HostileUserRootTest, AProgramRunAsTheUserHoldsNothingOfTheServicesButTheFileItReads)
{
    const QString scratch = m_testbed->scratchFolder();
    const QString programs = scratch + QStringLiteral("/programs");
    const QString notes = scratch + QStringLiteral("/notes");
    ASSERT_TRUE(QDir().mkpath(programs));
    ASSERT_TRUE(QDir().mkpath(notes));
    ASSERT_EQ(
        ::chown(QFile::encodeName(notes).constData(), m_testbed->userId(), m_testbed->userId()), 0);
    ASSERT_NO_FATAL_FAILURE(writeStandInChecker(programs + QStringLiteral("/e2fsck"), notes));
    RuntimeServiceStart withStandIn;
    // A variable of the service's that must not reach the user (a proxy's credentials, say).
    withStandIn.environment
        = QStringList{QStringLiteral("PATH=") + programs + u':' + qEnvironmentVariable("PATH"),
                      QStringLiteral("TAVOLEN_TEST_MARKER=root's")};
    ASSERT_NO_FATAL_FAILURE(runOnce(withStandIn));
    ASSERT_FALSE(QFileInfo::exists(notes + QStringLiteral("/user")))
        << "a first start ran a program as the user";
    m_service.reset();

    // As an earlier installation left it, the database's image is the user's: the service has
    // it read out by programs run as the user (e2fsck replays its journal first) and makes it
    // anew.
    const QString database
        = rootFileSystemOf(TavolenDevelopmentRuntime::databaseContainerID(m_project));
    ASSERT_EQ(
        ::chown(QFile::encodeName(database).constData(), m_testbed->userId(), m_testbed->userId()),
        0);
    ASSERT_EQ(::chmod(QFile::encodeName(database).constData(), 0644), 0);
    // The service starts with a signal ignored and one blocked, and with a umask, a nice value,
    // an I/O priority and an OOM score of its own, as whoever started it left them.
    struct sigaction ignored
    {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction hangUp
    {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignored, &hangUp), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
    const mode_t umask = ::umask(077);
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    constexpr int ioprioWhoProcess = 1;
    constexpr int ioprioIdle = 3 << 13;
    const long ioPriority = ::syscall(SYS_ioprio_get, ioprioWhoProcess, 0);
    const QByteArray oomScore = contentOf(QStringLiteral("/proc/self/oom_score_adj")).trimmed();
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 5), 0);
    ASSERT_EQ(::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioprioIdle), 0);
    {
        const auto restore = qScopeGuard([&] {
            ::sigaction(SIGHUP, &hangUp, nullptr);
            ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            ::umask(umask);
            ::setpriority(PRIO_PROCESS, 0, nice);
            ::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioPriority);
            writeTo(QStringLiteral("/proc/self/oom_score_adj"), oomScore);
        });
        ASSERT_TRUE(writeTo(QStringLiteral("/proc/self/oom_score_adj"), "500"));
        startService(withStandIn);
    }
    const TavolenRuntimeServiceResponse started = start(m_project);
    ASSERT_TRUE(completed(started)) << shown(started);
    EXPECT_EQ(statusOf(database).st_uid, 0U);
    EXPECT_EQ(statusOf(database).st_mode & 07777, 0600U);

    // The user alone, with the primary group the user database gives them, in the mount
    // namespace the service started in, where none of its mounts shows (its own holds the init
    // file system below its state folder).
    const gid_t group = core::userAccount(m_testbed->userId()).value_or(core::UserAccount{}).group;
    EXPECT_EQ(contentOf(notes + QStringLiteral("/user")),
              QByteArray::number(m_testbed->userId()) + '\n' + QByteArray::number(group) + '\n');
    const QByteArray hostNamespace = linkOf(QStringLiteral("/proc/self/ns/mnt"));
    const QByteArray serviceNamespace
        = linkOf(QStringLiteral("/proc/%1/ns/mnt").arg(m_service->processId()));
    EXPECT_EQ(contentOf(notes + QStringLiteral("/namespace")).trimmed(), hostNamespace);
    EXPECT_NE(hostNamespace, serviceNamespace);
    const QString state = m_testbed->stateDirectory();
    EXPECT_EQ(mountPointsBelow(contentOf(notes + QStringLiteral("/mountinfo")), state),
              QStringList());
    EXPECT_TRUE(
        mountPointsBelow(
            contentOf(QStringLiteral("/proc/%1/mountinfo").arg(m_service->processId())), state)
            .contains(state + QStringLiteral("/init")));
    // A session and process group of its own: pid (name) state parent group session ...
    const QByteArray stat = contentOf(notes + QStringLiteral("/stat"));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    ASSERT_GE(fields.size(), 4) << stat.constData();
    const QByteArray pid = stat.left(stat.indexOf(' '));
    EXPECT_EQ(fields[2], pid) << "its process group";
    EXPECT_EQ(fields[3], pid) << "its session";
    // Every limit the first process's (the system's defaults), none above the service's own.
    const Limits system = limitsIn(contentOf(QStringLiteral("/proc/1/limits")));
    const Limits service
        = limitsIn(contentOf(QStringLiteral("/proc/%1/limits").arg(m_service->processId())));
    ASSERT_EQ(system.size(), service.size());
    Limits expected;
    for (const auto &[name, first] : system) {
        const quint64 hard = std::min(first.second, service.at(name).second);
        expected[name] = {std::min({first.first, service.at(name).first, hard}), hard};
    }
    EXPECT_EQ(limitsIn(contentOf(notes + QStringLiteral("/limits"))), expected);
    // Its environment is its own, nothing of the service's; no signal is ignored or blocked.
    QList<QByteArray> environment = contentOf(notes + QStringLiteral("/environ")).split('\n');
    environment.removeAll(QByteArray());
    std::sort(environment.begin(), environment.end());
    const QByteArray home
        = QFile::encodeName(core::homeFolderOf(m_testbed->userId()).value_or(QStringLiteral("/")));
    EXPECT_EQ(
        environment,
        (QList<QByteArray>{"HOME=" + home,
                           "LC_ALL=C",
                           "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}));
    const QByteArray status = contentOf(notes + QStringLiteral("/status"));
    EXPECT_EQ(statusLine(status, "SigIgn:"), QByteArray("SigIgn:\t0000000000000000"));
    EXPECT_EQ(statusLine(status, "SigBlk:"), QByteArray("SigBlk:\t0000000000000000"));
    // The system's umask and priorities, not the service's.
    EXPECT_EQ(contentOf(notes + QStringLiteral("/umask")), QByteArray("0022\n"));
    ASSERT_GE(fields.size(), 17) << stat.constData();
    EXPECT_EQ(fields[16], QByteArray("0")) << "its nice value";
    EXPECT_EQ(contentOf(notes + QStringLiteral("/ionice")), QByteArray("none: prio 0\n"));
    EXPECT_EQ(contentOf(notes + QStringLiteral("/oom")), QByteArray("0\n"));
    // What it left behind ended with the run.
    const qint64 child = contentOf(notes + QStringLiteral("/child")).trimmed().toLongLong();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(pollUntil([child] { return processGone(child); }))
        << "its child " << child << " still runs";
    const qint64 left = contentOf(notes + QStringLiteral("/session-child")).trimmed().toLongLong();
    ASSERT_GT(left, 0);
    const bool leftGone = pollUntil([left] { return processGone(left); });
    if (!leftGone) {
        ::kill(static_cast<pid_t>(left), SIGKILL);
    }
    EXPECT_TRUE(leftGone) << "its child " << left << " in a session of its own still runs";

    const TavolenRuntimeServiceResponse stopped = stop(m_project);
    EXPECT_TRUE(completed(stopped)) << shown(stopped);
}

// The group mappings of the container `id`'s bundle: containerID, hostID, size.
QList<QList<qint64>> groupMappingsOf(const QString &bundles, const QString &id)
{
    const QJsonObject spec
        = QJsonDocument::fromJson(contentOf(bundles + u'/' + id + QStringLiteral("/config.json")))
              .object();
    QList<QList<qint64>> mappings;
    for (const auto &entry :
         spec[QStringLiteral("linux")][QStringLiteral("gidMappings")].toArray()) {
        mappings.append({entry[QStringLiteral("containerID")].toInteger(),
                         entry[QStringLiteral("hostID")].toInteger(),
                         entry[QStringLiteral("size")].toInteger()});
    }
    return mappings;
}

// The runtime directory's group is whatever the folder it was made in gave it (a setgid folder
// of another group, say): the user's groups come from the user database alone, whether or not
// the user is in that group. The containers' group 0, the group of the programs run as the user
// and of root's state folder are the user's primary group; the programs get no other group.
TEST_F(HostileUserRootTest, TheUsersGroupsComeFromTheUserDatabaseAlone)
{
    const QString groupName = QStringLiteral("tvlgrp%1").arg(::getpid());
    runProgram(QStringLiteral("groupdel"), {groupName});
    ASSERT_EQ(runProgram(QStringLiteral("groupadd"), {groupName}), 0);
    const auto removeGroup
        = qScopeGuard([&] { runProgram(QStringLiteral("groupdel"), {groupName}); });
    const struct group *found = ::getgrnam(QFile::encodeName(groupName).constData());
    ASSERT_NE(found, nullptr);
    const gid_t other = found->gr_gid;
    const std::optional<core::UserAccount> account = core::userAccount(m_testbed->userId());
    ASSERT_TRUE(account);
    const gid_t primary = account->group;
    ASSERT_NE(other, primary);
    const QByteArray runtimeRoot = QFile::encodeName(m_testbed->paths().root);
    ASSERT_EQ(::chown(runtimeRoot.constData(), m_testbed->userId(), other), 0);
    ASSERT_EQ(::chmod(runtimeRoot.constData(), 02755), 0);

    const QString scratch = m_testbed->scratchFolder();
    const QString programs = scratch + QStringLiteral("/programs");
    const QString notes = scratch + QStringLiteral("/notes");
    ASSERT_TRUE(QDir().mkpath(programs));
    ASSERT_TRUE(QDir().mkpath(notes));
    ASSERT_EQ(::chown(QFile::encodeName(notes).constData(), m_testbed->userId(), primary), 0);
    ASSERT_NO_FATAL_FAILURE(writeStandInChecker(programs + QStringLiteral("/e2fsck"), notes));
    RuntimeServiceStart withStandIn;
    withStandIn.environment
        = QStringList{QStringLiteral("PATH=") + programs + u':' + qEnvironmentVariable("PATH")};
    ASSERT_NO_FATAL_FAILURE(runOnce(withStandIn));

    const QString database
        = rootFileSystemOf(TavolenDevelopmentRuntime::databaseContainerID(m_project));
    const QString bundles = m_testbed->stateDirectory() + QStringLiteral("/bundles");
    for (const bool member : {false, true}) {
        SCOPED_TRACE(member ? "the user is in the runtime directory's group"
                            : "the user is not in the runtime directory's group");
        if (member) {
            ASSERT_EQ(runProgram(QStringLiteral("usermod"),
                                 {QStringLiteral("-a"),
                                  QStringLiteral("-G"),
                                  groupName,
                                  m_testbed->user().name()}),
                      0);
        }
        // The database's image as an earlier installation left it, the user's: the service has
        // it read out by programs run as the user, the stand-in among them.
        m_service.reset();
        ASSERT_EQ(::chown(QFile::encodeName(database).constData(), m_testbed->userId(), primary),
                  0);
        ASSERT_EQ(::chmod(QFile::encodeName(database).constData(), 0644), 0);
        QFile::remove(notes + QStringLiteral("/status"));
        startService(withStandIn);
        const TavolenRuntimeServiceResponse started = start(m_project);
        ASSERT_TRUE(completed(started)) << shown(started);

        for (const QString &id : {TavolenDevelopmentRuntime::baseContainerID(m_project),
                                  TavolenDevelopmentRuntime::databaseContainerID(m_project)}) {
            const QList<QList<qint64>> mappings = groupMappingsOf(bundles, id);
            ASSERT_FALSE(mappings.isEmpty()) << id.toStdString();
            EXPECT_EQ(mappings.first(), (QList<qint64>{0, primary, 1})) << id.toStdString();
        }
        const QByteArray status = contentOf(notes + QStringLiteral("/status"));
        const QByteArray ids = QByteArray::number(primary);
        EXPECT_EQ(statusLine(status, "Gid:"),
                  "Gid:\t" + ids + '\t' + ids + '\t' + ids + '\t' + ids);
        EXPECT_EQ(statusLine(status, "Groups:").trimmed(), QByteArray("Groups:"));
        EXPECT_EQ(statusOf(m_testbed->stateDirectory()).st_gid, primary);
        // The user's own files keep the folder's group: nothing of it is taken from them.
        EXPECT_EQ(statusOf(m_testbed->paths().root).st_gid, other);

        const TavolenRuntimeServiceResponse stopped = stop(m_project);
        ASSERT_TRUE(completed(stopped)) << shown(stopped);
    }
}

TEST_F(HostileUserRootTest, ACopyOfATemplatePutToUseWhileItIsCopiedIsDiscarded)
{
    ASSERT_NO_FATAL_FAILURE(runOnce());
    const QString templateFile
        = core::StoredEnvironmentPackage::package(m_project.environmentID, m_testbed->paths())
              .templateFile(core::StoredEnvironmentComponentRole::Application);
    ASSERT_TRUE(QFileInfo::exists(templateFile)) << templateFile.toStdString();
    const struct stat kept = statusOf(templateFile);

    // A second project of the environment: its application's root file system is copied from
    // the template, which the service opens, checks, then opens again in the copying thread:
    // that open waits until the template is put to use.
    core::Project second = m_project;
    second.id = QUuid::createUuid();
    second.name = QStringLiteral("Books");
    second.localDomain = QStringLiteral("books.test");
    startService();
    SecondOpenHold copying(templateFile, m_service->processId());
    QCoro::Task<TavolenRuntimeServiceResponse> starting
        = ask({TavolenRuntimeServiceRequest::Start{second}});
    ASSERT_TRUE(
        runEventsUntil([&] { return starting.isReady() || copying.holding(); }, startDeadline)
        && !starting.isReady())
        << "the template was never copied";

    // What the user's start of a container into whose folder they renamed the template does:
    // a loop device holds it.
    QByteArray device;
    ASSERT_EQ(runProgram(QStringLiteral("losetup"),
                         {QStringLiteral("--find"),
                          QStringLiteral("--show"),
                          QStringLiteral("--read-only"),
                          templateFile},
                         &device),
              0);
    const auto detach = [&device] {
        (void)runProgram(QStringLiteral("losetup"),
                         {QStringLiteral("--detach"), QString::fromLatin1(device.trimmed())});
    };
    auto detachOnFailure = qScopeGuard(detach);
    copying.release();
    const TavolenRuntimeServiceResponse refused = runSync(std::move(starting), startDeadline);
    EXPECT_TRUE(failureOf(refused).contains(
        QStringLiteral("Was changed or put to use while it was copied; the copy is discarded.")))
        << shown(refused);
    const QString copy = rootFileSystemOf(TavolenDevelopmentRuntime::baseContainerID(second));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(copy).absolutePath())) << "the copy was kept";
    detach();
    detachOnFailure.dismiss();
    const struct stat after = statusOf(templateFile);
    EXPECT_EQ(after.st_ino, kept.st_ino);
    EXPECT_EQ(after.st_size, kept.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, kept.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, kept.st_mtim.tv_nsec);

    // Left alone, the copy is made.
    startService();
    const TavolenRuntimeServiceResponse started = start(second);
    ASSERT_TRUE(completed(started)) << shown(started);
    EXPECT_EQ(statusOf(copy).st_uid, 0U);
    EXPECT_EQ(statusOf(copy).st_mode & 07777, 0600U);
    const TavolenRuntimeServiceResponse stopped = stop(second);
    EXPECT_TRUE(completed(stopped)) << shown(stopped);
}

// The address the user would take over: the host's first name server that is no loopback
// address, else the cloud metadata address, which the link-local range holds.
quint32 addressToTakeOver()
{
    for (const quint32 server :
         containers::ContainerResolvConf::nameserverAddresses(contentOf("/etc/resolv.conf"))) {
        if (server >> 24 != 127) {
            return server;
        }
    }
    return 0xA9FEA9FE;
}

TEST_F(HostileUserRootTest, NothingTheUserWritesChoosesTheContainersNetwork)
{
    // A lease table as an earlier version kept it in the runtime directory, written by the
    // user: the network of a name server of the host's, and that server's address for their
    // container.
    const quint32 target = addressToTakeOver();
    const containers::Ipv4Subnet network(target, 24);
    const QString container = TavolenDevelopmentRuntime::baseContainerID(m_project);
    const QByteArray table
        = QStringLiteral(R"({"subnet": "%1", "next": 2, "leases": {"%2": "%3"}})")
              .arg(network.toString(), container, QHostAddress(target).toString())
              .toUtf8();
    const QString userTable = m_testbed->paths().root + QStringLiteral("/network-leases.json");
    {
        QFile file(userTable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(table) == table.size());
    }
    ASSERT_EQ(
        ::chown(QFile::encodeName(userTable).constData(), m_testbed->userId(), m_testbed->userId()),
        0);

    ASSERT_NO_FATAL_FAILURE(runOnce());

    // The bridge took one of the service's own networks, and root wrote nothing of the user's.
    const QString state = m_testbed->persistentStateDirectory();
    const std::optional<containers::Ipv4Subnet> chosen
        = containers::AddressLeases::recordedSubnet(state);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_TRUE(containers::BridgeNetwork::defaultCandidateSubnets().contains(*chosen))
        << chosen->toString().toStdString();
    EXPECT_FALSE(chosen->contains(target)) << chosen->toString().toStdString();
    const std::optional<QHostAddress> leased
        = containers::AddressLeases(state, m_testbed->paths().root, *chosen).leaseOf(container);
    ASSERT_TRUE(leased.has_value());
    EXPECT_TRUE(chosen->isContainerAddress(*leased)) << leased->toString().toStdString();
    EXPECT_EQ(contentOf(userTable), table);
    const struct stat kept = statusOf(state);
    EXPECT_EQ(kept.st_uid, 0U);
    EXPECT_EQ(kept.st_mode & 07777, 0700U);
}

// Root's host gains a route over the containers' network while the user's project runs, as a VPN
// that pushes a wider private range brings one (a user may bring up such a VPN themselves, and time
// it): the host's traffic for those addresses goes where the host sends it without a request in
// between, the project is stopped as the user's stop would stop it, the service's log names the
// route, and the next start takes another network and leaves the route as it is.
TEST_F(HostileUserRootTest, ARouteTheHostGainsOverTheContainersNetworkWinsAtOnce)
{
    const QHostAddress proxy = startProjectLogged();
    ASSERT_FALSE(proxy.isNull());
    const QString uplink = QString::fromLatin1(uplinkName);

    const QString route = routeOver(proxy);
    const containers::Ipv4Subnet over = *containers::Ipv4Subnet::parse(route.section(u' ', 1, 1));

    EXPECT_TRUE(pollUntil([&] { return routedThrough(proxy) == uplink; }));
    // The service's error output is read in this thread's event loop.
    EXPECT_TRUE(runEventsUntil([&] {
        const QString log = m_service->standardError();
        return log.contains(route) && log.contains(givingWayStop(m_project));
    })) << m_service->standardError().toStdString();
    EXPECT_EQ(stateKind(m_project), core::ProjectState::Case::Stopped);

    const TavolenRuntimeServiceResponse again = start(m_project);
    ASSERT_TRUE(completed(again)) << shown(again);
    const QHostAddress moved = proxyAddress(m_project);
    const std::optional<containers::Ipv4Subnet> chosen
        = containers::AddressLeases::recordedSubnet(m_testbed->persistentStateDirectory());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_FALSE(chosen->overlaps(over)) << chosen->toString().toStdString();
    EXPECT_TRUE(chosen->isContainerAddress(moved)) << moved.toString().toStdString();
    QString failure;
    // The proxy serves the project on the new network.
    EXPECT_FALSE(
        m_testbed->waitForHttpsPage(moved.toString(), "/", startDeadline, &failure).isEmpty())
        << failure.toStdString();
    EXPECT_EQ(routedThrough(proxy), uplink);
    const TavolenRuntimeServiceResponse stoppedAgain = stop(m_project);
    EXPECT_TRUE(completed(stoppedAgain)) << shown(stoppedAgain);
}

// The processes of `user` that are children of `parent` and stopped (state T).
std::vector<pid_t> stoppedChildrenOf(qint64 parent, uid_t user)
{
    const QByteArray parentLine = "\nPPid:\t" + QByteArray::number(parent) + '\n';
    const QByteArray userLine = "\nUid:\t" + QByteArray::number(user) + '\t';
    std::vector<pid_t> stopped;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QByteArray status = contentOf(QStringLiteral("/proc/%1/status").arg(entry));
        if (status.contains(parentLine) && status.contains(userLine)
            && status.contains("\nState:\tT")) {
            stopped.push_back(static_cast<pid_t>(entry.toInt()));
        }
    }
    return stopped;
}

// A program the service runs as the user (e2fsck on an image of theirs), stopped by a process of
// the user's right after its change of ids, as a loop of theirs that watches the newest process
// ids can: the service goes on answering, and a route the host gains over the containers'
// network meanwhile takes the bridge's address at once.
TEST_F(HostileUserRootTest, AProgramRunAsTheUserThatTheyStopHoldsNothingOfTheService)
{
    ASSERT_NO_FATAL_FAILURE(runOnce());
    m_service.reset();
    const QString database
        = rootFileSystemOf(TavolenDevelopmentRuntime::databaseContainerID(m_project));
    const uid_t user = m_testbed->userId();
    ASSERT_EQ(::chown(QFile::encodeName(database).constData(), user, user), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(database).constData(), 0644), 0);
    RuntimeServiceStart stopping;
    stopping.environment = QStringList{QStringLiteral("TAVOLEN_TEST_STOP_AFTER_CHANGE_OF_IDS=1")};
    startService(stopping);
    const qint64 service = m_service->processId();

    // What the user stops, they may continue: once this test says so, or should the service's
    // thread be held, once the answers below have been waited for in vain.
    std::atomic<bool> letGo = false;
    std::atomic<bool> done = false;
    std::thread continuing([&letGo, &done, service, user] {
        const QDeadlineTimer late(3 * generousDeadline);
        while (!done) {
            std::this_thread::sleep_for(50ms);
            if (letGo || late.hasExpired()) {
                for (const pid_t held : stoppedChildrenOf(service, user)) {
                    ::kill(held, SIGCONT);
                }
            }
        }
    });
    const auto finish = qScopeGuard([&done, &continuing] {
        done = true;
        continuing.join();
    });
    QCoro::Task<TavolenRuntimeServiceResponse> starting
        = ask({TavolenRuntimeServiceRequest::Start{m_project}});
    ASSERT_TRUE(
        runEventsUntil([&] { return !stoppedChildrenOf(service, user).empty(); }, startDeadline))
        << "no program run as the user stopped";

    const auto answer = [this](TavolenRuntimeServiceRequest request) {
        return runSync(ask(std::move(request)), generousDeadline);
    };
    EXPECT_NO_THROW({
        const TavolenRuntimeServiceResponse pong
            = answer({TavolenRuntimeServiceRequest::Ping{protocol::runtimeServiceProtocolVersion}});
        EXPECT_TRUE(std::holds_alternative<TavolenRuntimeServiceResponse::Ready>(pong.value))
            << shown(pong);
        const TavolenRuntimeServiceResponse state
            = answer({TavolenRuntimeServiceRequest::State{m_project}});
        EXPECT_TRUE(std::holds_alternative<TavolenRuntimeServiceResponse::State>(state.value))
            << shown(state);
    }) << "the service did not answer while the program was stopped";

    const std::optional<containers::Ipv4Subnet> network
        = containers::AddressLeases::recordedSubnet(m_testbed->persistentStateDirectory());
    ASSERT_TRUE(network.has_value());
    const QHostAddress container(network->base() + 2);
    ASSERT_FALSE(routedThrough(container).isEmpty()) << "the bridge has no address";
    const QString uplink = QString::fromLatin1(uplinkName);
    ASSERT_TRUE(addUplink());
    ASSERT_TRUE(addRouteViaUplink(containers::Ipv4Subnet(network->base(), 16).toString()));
    EXPECT_TRUE(pollUntil([&] { return routedThrough(container) == uplink; }))
        << "the bridge kept the host's traffic for " << container.toString().toStdString();

    // Let go, the start runs its course either way; the project's stop leaves nothing stopped.
    letGo = true;
    runSync(std::move(starting), startDeadline);
    const TavolenRuntimeServiceResponse stopped = stop(m_project);
    EXPECT_TRUE(completed(stopped)) << shown(stopped);
}

// What giving way stops is what the service runs: a state request of the user's that names their
// running database project with an environment without a database leaves no container of theirs
// running once the host gains a route over the containers' network.
TEST_F(HostileUserRootTest, GivingWayStopsEveryContainerWhateverARequestDescribed)
{
    const QHostAddress proxy = startProjectLogged();
    ASSERT_FALSE(proxy.isNull());
    core::Project withoutDatabase = m_project;
    withoutDatabase.environmentID = QStringLiteral("apache-php-8.4");
    EXPECT_EQ(stateKind(withoutDatabase), core::ProjectState::Case::Running);

    const QString route = routeOver(proxy);

    EXPECT_TRUE(runEventsUntil([&] {
        const QString log = m_service->standardError();
        return log.contains(route) && log.contains(givingWayStop(m_project));
    })) << m_service->standardError().toStdString();
    EXPECT_TRUE(pollUntil([&] { return containersOfTheUser().isEmpty(); }))
        << containersOfTheUser().join(u' ').toStdString();
    EXPECT_EQ(stateKind(m_project), core::ProjectState::Case::Stopped);
}

// The service ends under a running project and starts again: before it answers a request it
// takes the project's containers over, so a route the host gains over their network with no
// request in between takes the bridge's address and stops them; the project is then removed.
TEST_F(HostileUserRootTest, AServiceStartedAgainGivesWayForWhatTheEarlierOneLeftRunning)
{
    const QHostAddress proxy = startProjectLogged();
    ASSERT_FALSE(proxy.isNull());
    const QStringList running = containersOfTheUser();
    ASSERT_EQ(running.size(), 3) << running.join(u' ').toStdString();

    RuntimeServiceStart logged;
    logged.keepStandardError = true;
    startService(std::move(logged));
    ASSERT_TRUE(runEventsUntil([&] {
        return m_service->standardError().contains(
            QStringLiteral("Tavolen Runtime Service started"));
    })) << m_service->standardError().toStdString();
    EXPECT_TRUE(m_service->standardError().contains(
        QStringLiteral("Took over the running containers of 1 project(s)")))
        << m_service->standardError().toStdString();
    const QString route = routeOver(proxy);

    EXPECT_TRUE(pollUntil([&] { return routedThrough(proxy) == QString::fromLatin1(uplinkName); }));
    EXPECT_TRUE(runEventsUntil([&] {
        return m_service->standardError().contains(givingWayStop(m_project));
    })) << m_service->standardError().toStdString();
    EXPECT_TRUE(pollUntil([&] { return containersOfTheUser().isEmpty(); }))
        << containersOfTheUser().join(u' ').toStdString();
    EXPECT_EQ(stateKind(m_project), core::ProjectState::Case::Stopped);
    const TavolenRuntimeServiceResponse removed
        = runSync(ask({TavolenRuntimeServiceRequest::Remove{m_project}}), startDeadline);
    EXPECT_TRUE(completed(removed)) << shown(removed);
    EXPECT_FALSE(QFileInfo::exists(
        QFileInfo(rootFileSystemOf(TavolenDevelopmentRuntime::baseContainerID(m_project)))
            .absolutePath()));
}

// A colleague's folder the user cannot remove, renamed by the user into a container folder of
// theirs: the project's removal removes what the user could and says what it left.
TEST_F(HostileUserRootTest, ARemovalLeavesAColleaguesFolderAndSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(runOnce());
    const QString container
        = QFileInfo(rootFileSystemOf(TavolenDevelopmentRuntime::baseContainerID(m_project)))
              .absolutePath();
    const uid_t user = m_testbed->userId();
    constexpr uid_t colleague = 4243;
    const QString team = container + QStringLiteral("/team");
    const QString colleagues = team + QStringLiteral("/colleague-only");
    ASSERT_TRUE(QDir().mkpath(colleagues));
    QFile report(colleagues + QStringLiteral("/report.txt"));
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.write("theirs");
    report.close();
    ASSERT_EQ(::chown(QFile::encodeName(team).constData(), user, user), 0);
    for (const QString &path : {colleagues, report.fileName()}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), colleague, colleague), 0);
    }

    const TavolenRuntimeServiceResponse removed
        = runSync(ask({TavolenRuntimeServiceRequest::Remove{m_project}}), startDeadline);
    EXPECT_FALSE(completed(removed)) << shown(removed);
    EXPECT_TRUE(failureOf(removed).contains(colleagues)) << shown(removed);
    EXPECT_EQ(contentOf(report.fileName()), QByteArray("theirs"));
    EXPECT_FALSE(QFileInfo::exists(container + QStringLiteral("/rootfs.ext4")));
}

// What users other than root may use on the file system of `path`, and what is free there with
// the blocks kept for root.
std::pair<quint64, quint64> spaceOf(const QString &path)
{
    struct statvfs space
    {};
    EXPECT_EQ(::statvfs(QFile::encodeName(path).constData(), &space), 0) << path.toStdString();
    return {quint64{space.f_bavail} * space.f_frsize, quint64{space.f_bfree} * space.f_frsize};
}

// Reserves `bytes` for the file `path` as `user` would, with the kernel's checks for that user:
// the blocks kept for root are not theirs. Whether it could.
bool fallocateAs(uid_t user, const QString &path, quint64 bytes)
{
    const QByteArray name = QFile::encodeName(path);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
            ::_exit(2);
        }
        const int file = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ::_exit(file >= 0 && ::fallocate(file, 0, 0, off_t(bytes)) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
           && WEXITSTATUS(status) == 0;
}

// The user's runtime directory on a small file system that keeps blocks for root, its own: a
// download of the user's takes everything users may use while the project runs. The room of the
// project's images was allocated to them with the user's rights at the start: the database goes
// on writing into blocks its image holds, the blocks kept for root stay untouched throughout, and
// the stop leaves the database clean and its image as sparse as before the start.
TEST_F(HostileUserRootTest, ADownloadThatFillsTheDiskLeavesTheRunningProjectItsRoom)
{
    ASSERT_NO_FATAL_FAILURE(runOnce());
    m_service.reset();
    // Room for the project's images to fill up (6.5 GiB), and for what the service keeps free.
    const QString scratch = m_testbed->scratchFolder();
    const AttachedFileSystem disk(
        scratch + QStringLiteral("/disk.img"), scratch + QStringLiteral("/disk"), qint64{10} << 30);
    ASSERT_EQ(disk.failure(), QString());
    const QString moved = copyRuntimeOnto(disk.mountPoint());
    const QString downloads = disk.mountPoint() + QStringLiteral("/Downloads");
    ASSERT_TRUE(QDir().mkpath(downloads));
    const uid_t user = m_testbed->userId();
    ASSERT_EQ(::chown(QFile::encodeName(downloads).constData(), user, user), 0);
    RuntimeServiceStart onTheDisk;
    onTheDisk.runtimeDirectory = moved;
    onTheDisk.keepStandardError = true;
    // Its root folder is root's: images there are the service's own.
    startService(onTheDisk, disk.mountPoint());
    const QString database = moved + QStringLiteral("/images/containers/")
                             + TavolenDevelopmentRuntime::databaseContainerID(m_project)
                             + QStringLiteral("/rootfs.ext4");
    const auto heldOf = [](const QString &path) {
        struct stat status
        {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
        return quint64(status.st_blocks) * 512;
    };
    const quint64 heldAtRest = heldOf(database);
    const TavolenRuntimeServiceResponse started = start(m_project);
    ASSERT_TRUE(completed(started)) << shown(started);
    ASSERT_NE(loopFilesOn(disk.mountPoint()), QStringList());
    const auto [available, unreserved] = spaceOf(disk.mountPoint());
    const quint64 keptForRoot = unreserved - available;
    ASSERT_GT(keptForRoot, quint64{0}) << "no blocks kept for root";

    // Everything users may use, less what the database writes meanwhile.
    ASSERT_TRUE(fallocateAs(
        user, downloads + QStringLiteral("/distribution.iso"), available - (quint64{8} << 20)));
    quint64 leastFree = unreserved;
    const auto sample = [&] {
        leastFree = std::min(leastFree, spaceOf(disk.mountPoint()).second);
        return false;
    };
    (void)runEventsUntil(sample, 3s);
    EXPECT_NE(loopFilesOn(disk.mountPoint()), QStringList()) << "the project was stopped";
    const TavolenRuntimeServiceResponse stopped = stop(m_project);
    EXPECT_TRUE(completed(stopped)) << shown(stopped);
    EXPECT_TRUE(runEventsUntil([&] { return loopFilesOn(disk.mountPoint()).isEmpty(); }))
        << loopFilesOn(disk.mountPoint()).join(u'\n').toStdString();
    sample();
    EXPECT_GE(leastFree, keptForRoot);
    QByteArray checked;
    EXPECT_EQ(runProgram(QStringLiteral("e2fsck"),
                         {QStringLiteral("-f"), QStringLiteral("-n"), database},
                         &checked),
              0)
        << checked.toStdString();
    const auto [availableAfter, unreservedAfter] = spaceOf(disk.mountPoint());
    EXPECT_EQ(unreservedAfter - availableAfter, keptForRoot);
    // Given back: the image holds what it held and what the database wrote, not its length.
    EXPECT_LT(heldOf(database), heldAtRest + (quint64{64} << 20));
    m_service.reset();
}

// The user's runtime directory on an ext3 of its own, which keeps blocks for root and cannot
// allocate an image's room ahead: root's loop devices would fill the project's images with
// root's rights, into those blocks. The start is refused before anything is mounted, naming the
// file system and where projects run, and the blocks kept for root stay as they were.
TEST_F(HostileUserRootTest, AProjectIsNotRunWhereItsImagesCannotHoldTheirRoom)
{
    ASSERT_NO_FATAL_FAILURE(runOnce());
    m_service.reset();
    const QString scratch = m_testbed->scratchFolder();
    const AttachedFileSystem disk(scratch + QStringLiteral("/disk.img"),
                                  scratch + QStringLiteral("/disk"),
                                  qint64{10} << 30,
                                  QStringLiteral("ext3"),
                                  {QStringLiteral("-i"), QStringLiteral("65536")});
    ASSERT_EQ(disk.failure(), QString());
    const QString moved = copyRuntimeOnto(disk.mountPoint());
    RuntimeServiceStart onTheDisk;
    onTheDisk.runtimeDirectory = moved;
    startService(onTheDisk, disk.mountPoint());
    const auto [available, unreserved] = spaceOf(disk.mountPoint());
    ASSERT_GT(unreserved, available) << "no blocks kept for root";

    const TavolenRuntimeServiceResponse refused = start(m_project);
    const QString message = failureOf(refused);
    EXPECT_TRUE(message.contains(
        QStringLiteral("at %1 (ext3 from %2)").arg(disk.mountPoint(), disk.device())))
        << shown(refused);
    EXPECT_TRUE(message.contains(QStringLiteral("cannot hold an image's room ahead")))
        << shown(refused);
    EXPECT_TRUE(message.contains(QStringLiteral("ext4, XFS or Btrfs"))) << shown(refused);
    EXPECT_EQ(loopFilesOn(disk.mountPoint()), QStringList());
    const auto [availableAfter, unreservedAfter] = spaceOf(disk.mountPoint());
    EXPECT_EQ(unreservedAfter - availableAfter, unreserved - available);
    m_service.reset();
}

} // namespace

} // namespace tavolen::testing
