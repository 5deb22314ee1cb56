#include "runtime/TavolenDevelopmentRuntime.h"
#include "service/RuntimeServiceSocket.h"

#include "RuntimeServiceFixture.h"
#include "support/CaseName.h"
#include "support/HostProbes.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/ProcessTable.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavolen::testing {

namespace {

using protocol::TavolenRuntimeServiceRequest;
using protocol::TavolenRuntimeServiceResponse;

constexpr uid_t nobody = 65534;

// In a child that has become `user`: connects, sends a ping frame and reads what comes back.
// Exit status: 0 = closed without a reply, 1 = a reply came, 2 = could not connect or switch.
int pingAs(uid_t user, const QString &socketPath)
{
    const QByteArray path = QFile::encodeName(socketPath);
    const QByteArray frame = protocol::runtimeServiceFrame(
        protocol::encode(TavolenRuntimeServiceRequest{TavolenRuntimeServiceRequest::Ping{3}}));
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        if (::setgid(user) != 0 || ::setuid(user) != 0) {
            ::_exit(2);
        }
        const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's cast
        if (::connect(connection, reinterpret_cast<const sockaddr *>(&address), sizeof address)
            != 0) {
            ::_exit(2);
        }
        // A refused peer's connection may be closed before this: no SIGPIPE.
        (void)::send(connection, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
        char byte = 0;
        ::_exit(::read(connection, &byte, 1) > 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RuntimeServiceRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
    }
};

TEST_F(RuntimeServiceRootTest, RefusesAPeerOfAnotherUser)
{
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()});
    const QByteArray path = QFile::encodeName(service.socketPath());
    // Open the socket and its folder to everyone, so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(path.constData(), 0666), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(service.socketPath()).absolutePath()).constData(),
                      0755),
              0);
    ASSERT_EQ(::chmod(QFile::encodeName(
                          QFileInfo(QFileInfo(service.socketPath()).absolutePath()).absolutePath())
                          .constData(),
                      0755),
              0);

    EXPECT_EQ(pingAs(nobody, service.socketPath()), 0) << "the other user got a reply";
    EXPECT_EQ(pingAs(0, service.socketPath()), 1) << "root, the served user, got none";
}

TEST_F(RuntimeServiceRootTest, GivesItsSocketToTheServedUser)
{
    RuntimeServiceProcess service({QStringLiteral("--user"),
                                   QString::number(nobody),
                                   QStringLiteral("--application-folder"),
                                   testProgramFolder()});
    struct stat socketStatus
    {};
    struct stat folderStatus
    {};
    ASSERT_EQ(::stat(QFile::encodeName(service.socketPath()).constData(), &socketStatus), 0);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(service.socketPath()).absolutePath()).constData(),
                     &folderStatus),
              0);
    EXPECT_EQ(socketStatus.st_uid, nobody);
    EXPECT_EQ(socketStatus.st_mode & 07777, 0600U);
    EXPECT_EQ(folderStatus.st_uid, nobody);
    EXPECT_EQ(folderStatus.st_mode & 07777, 0700U);
    // Root is always admitted.
    EXPECT_EQ(send(service.socketPath(),
                   TavolenRuntimeServiceRequest{TavolenRuntimeServiceRequest::Ping{3}}),
              TavolenRuntimeServiceResponse{TavolenRuntimeServiceResponse::Ready{3}});
}

// What the served user may put in place of the folder that holds the new socket while the
// service is held after its bind: root gives its owner only to the socket it bound.
struct SwappedSocketCase
{
    std::string name;
    // Puts something that leads to `victim` at `socket`, in the folder swapped in.
    std::function<void(const QString &socket, const QString &victim)> plant;
};

class SwappedSocketFolderTest
    : public RuntimeServiceRootTest
    , public ::testing::WithParamInterface<SwappedSocketCase>
{};

TEST_P(SwappedSocketFolderTest, OnlyTheSocketItBoundIsGivenToTheServedUser)
{
    if (!straceWorks()) {
        GTEST_SKIP() << "needs strace, which holds the service between bind and the rest";
    }
    const TemporaryFolder folder;
    // Root's own, in the user's reach only through what they plant.
    const QString victim = folder.write(QStringLiteral("victim"), "keep");
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0644), 0);
    const QString socketPath = folder.filePath(QStringLiteral("service/runtime.sock"));

    // The service stays after its first bind, its socket's, until what holds its socket has been
    // swapped.
    RuntimeServiceStart held;
    held.socketPath = socketPath;
    held.awaitListening = false;
    held.hold = straceHolding(QStringLiteral("bind"), {}, QStringLiteral(":when=1"));
    RuntimeServiceProcess service({QStringLiteral("--user"),
                                   QString::number(nobody),
                                   QStringLiteral("--application-folder"),
                                   testProgramFolder()},
                                  held);
    // The socket is bound in a folder of its own beside its place; that folder is swapped for
    // one holding the plant at the socket's name.
    const QDir socketFolder(folder.filePath(QStringLiteral("service")));
    QString staging;
    struct stat status
    {};
    const auto bound = [&] {
        const QStringList found = socketFolder.entryList(
            {QStringLiteral(".runtime.sock.*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        if (found.isEmpty()
            || ::lstat(QFile::encodeName(socketFolder.filePath(found.first())
                                         + QStringLiteral("/runtime.sock"))
                           .constData(),
                       &status)
                   != 0) {
            return false;
        }
        staging = socketFolder.filePath(found.first());
        return true;
    };
    ASSERT_TRUE(pollUntil(bound, generousDeadline, std::chrono::milliseconds(1)))
        << "no socket bound beside its place";
    ASSERT_EQ(
        ::rename(QFile::encodeName(staging).constData(),
                 QFile::encodeName(socketFolder.filePath(QStringLiteral("moved"))).constData()),
        0);
    ASSERT_TRUE(QDir().mkpath(staging));
    GetParam().plant(staging + QStringLiteral("/runtime.sock"), victim);
    service.release();

    // The socket it bound, and nothing else, is given its owner and put in place.
    EXPECT_TRUE(pollUntil(
        [&] { return ::lstat(QFile::encodeName(socketPath).constData(), &status) == 0; }));
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &status), 0);
    EXPECT_EQ(status.st_uid, 0U) << "the victim was given to the served user";
    EXPECT_EQ(status.st_gid, 0U);
    EXPECT_EQ(status.st_mode & 07777, 0644U) << "the socket's mode reached the victim";
}

void plantSymbolicLink(const QString &socket, const QString &victim)
{
    ASSERT_EQ(
        ::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(socket).constData()), 0);
}

void plantHardLink(const QString &socket, const QString &victim)
{
    ASSERT_EQ(::link(QFile::encodeName(victim).constData(), QFile::encodeName(socket).constData()),
              0);
}

INSTANTIATE_TEST_SUITE_P(RuntimeServiceRoot,
                         SwappedSocketFolderTest,
                         ::testing::Values(SwappedSocketCase{"ASymbolicLink", plantSymbolicLink},
                                           SwappedSocketCase{"AHardLink", plantHardLink}),
                         CaseName());

// The served user may write the folder that is to hold the socket's folder, and may keep an
// empty folder of root's there: whatever they swap in while the service makes the socket's
// folder, the service gives them only the folder it made.
TEST_F(RuntimeServiceRootTest, GivesTheServedUserOnlyTheSocketFolderItMade)
{
    if (!straceWorks()) {
        GTEST_SKIP() << "needs strace, which holds the service while it makes folders";
    }
    const TemporaryFolder folder;
    const QString home = folder.filePath(QStringLiteral("home"));
    const QString roots = home + QStringLiteral("/roots");
    ASSERT_TRUE(QDir().mkpath(roots));
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(home).constData(), 0755), 0);
    struct stat status
    {};
    ASSERT_EQ(::stat(QFile::encodeName(roots).constData(), &status), 0);
    const ino_t rootsInode = status.st_ino;

    // The first folder the service makes in the user's folder stays at its name until it has
    // been swapped.
    RuntimeServiceStart held;
    held.socketPath = home + QStringLiteral("/service/runtime.sock");
    held.awaitListening = false;
    held.hold = straceHolding(QStringLiteral("mkdir,mkdirat"), {QStringLiteral("-P"), home});
    RuntimeServiceProcess service({QStringLiteral("--user"),
                                   QString::number(nobody),
                                   QStringLiteral("--application-folder"),
                                   testProgramFolder()},
                                  held);
    // The first folder made in the user's folder is swapped for root's.
    const QDir homeFolder(home);
    QString first;
    const auto made = [&] {
        const QStringList names
            = homeFolder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            if (name != QStringLiteral("roots")) {
                first = name;
            }
        }
        return !first.isEmpty();
    };
    ASSERT_TRUE(pollUntil(made, generousDeadline, std::chrono::milliseconds(1)));
    const QString swapped = homeFolder.filePath(first);
    ASSERT_EQ(::rename(QFile::encodeName(swapped).constData(),
                       QFile::encodeName(homeFolder.filePath(QStringLiteral("moved"))).constData()),
              0);
    ASSERT_EQ(
        ::rename(QFile::encodeName(roots).constData(), QFile::encodeName(swapped).constData()), 0);
    service.release();

    EXPECT_TRUE(service.waitUntilListening()) << "the service did not listen";
    ASSERT_EQ(::lstat(QFile::encodeName(held.socketPath).constData(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_uid, nobody);
    // Root's folder stays root's; an empty one may be gone, as the user could remove it too.
    if (::lstat(QFile::encodeName(swapped).constData(), &status) == 0
        && status.st_ino == rootsInode) {
        EXPECT_EQ(status.st_uid, 0U) << "root's folder was given to the served user";
    }
    ASSERT_EQ(
        ::lstat(QFile::encodeName(QFileInfo(held.socketPath).absolutePath()).constData(), &status),
        0);
    EXPECT_NE(status.st_ino, rootsInode) << "root's folder holds the socket";
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_mode & 07777, 0700U);
}

TEST_F(RuntimeServiceRootTest, WillNotListenInAFolderOfAnotherUser)
{
    const TemporaryFolder folder;
    const QString squatted = folder.filePath(QStringLiteral("squatted"));
    ASSERT_TRUE(QDir().mkpath(squatted));
    ASSERT_EQ(::chown(QFile::encodeName(squatted).constData(), nobody, nobody), 0);
    EXPECT_THROW((void)service::listenOnRuntimeServiceSocket(
                     squatted + QStringLiteral("/runtime.sock"), 1000, 1000),
                 service::RuntimeServiceSocketError);
    EXPECT_FALSE(QFileInfo::exists(squatted + QStringLiteral("/runtime.sock")));
}

// What the served user may put at a container's boot log. A logs request reads it as root and
// hands it to them, and a usage request tells them its size: only a log of their own gets through.
struct PlantedLogCase
{
    std::string name;
    // Puts something at `log`; `victim` is root's own file, readable by root alone.
    std::function<void(const QString &log, const QString &victim)> plant;
    // What the logs request answers; none: a failure that names the log.
    std::optional<QString> answer;
};

class PlantedLogTest
    : public RuntimeServiceRootTest
    , public ::testing::WithParamInterface<PlantedLogCase>
{};

void writeAs(const QString &path, const QByteArray &bytes, uid_t owner)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    file.write(bytes);
    file.close();
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
}

TEST_P(PlantedLogTest, ALogIsReadForTheServedUserOnlyWhenItIsTheirs)
{
    const TemporaryFolder outside;
    const QString victim = outside.filePath(QStringLiteral("victim"));
    writeAs(victim, "root's secret\n", 0);
    RuntimeServiceProcess service({QStringLiteral("--user"),
                                   QString::number(nobody),
                                   QStringLiteral("--application-folder"),
                                   testProgramFolder()});
    core::Project project = unknownProject();
    const QString id = runtime::TavolenDevelopmentRuntime::baseContainerID(project);
    // The user's runtime directory down to the container's folder, as the service makes it.
    QString folder = service.runtimeDirectory();
    for (const QString &name :
         {QString(), QStringLiteral("/images"), QStringLiteral("/containers"), u'/' + id}) {
        folder += name;
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), nobody, nobody), 0);
    }
    const QString log = folder + QStringLiteral("/bootlog.log");
    GetParam().plant(log, victim);

    const TavolenRuntimeServiceResponse logs
        = send(service.socketPath(),
               TavolenRuntimeServiceRequest{
                   TavolenRuntimeServiceRequest::Logs{project, core::ProjectLogService::App, 200}});
    const TavolenRuntimeServiceResponse usage
        = send(service.socketPath(),
               TavolenRuntimeServiceRequest{TavolenRuntimeServiceRequest::ResourceUsage{project}});

    if (GetParam().answer) {
        EXPECT_EQ(
            logs,
            TavolenRuntimeServiceResponse{TavolenRuntimeServiceResponse::Logs{*GetParam().answer}});
    } else {
        const auto *failure = std::get_if<TavolenRuntimeServiceResponse::Failure>(&logs.value);
        EXPECT_TRUE(failure != nullptr && failure->message.contains(QStringLiteral("bootlog.log")))
            << "answered: " << protocol::encode(logs).toStdString();
    }
    const auto *measured = std::get_if<TavolenRuntimeServiceResponse::ResourceUsage>(&usage.value);
    ASSERT_NE(measured, nullptr) << protocol::encode(usage).toStdString();
    struct stat planted
    {};
    ASSERT_EQ(::lstat(QFile::encodeName(log).constData(), &planted), 0);
    EXPECT_EQ(measured->usage.diskUsageInBytes,
              GetParam().answer ? static_cast<quint64>(planted.st_blocks) * 512U : 0U);
}

INSTANTIATE_TEST_SUITE_P(RuntimeServiceRoot,
                         PlantedLogTest,
                         ::testing::Values(
                             // Where fs.protected_hardlinks is 0 the user can make it themselves;
                             // made here by root, which reads the same file.
                             PlantedLogCase{"AHardLinkToRootsFile",
                                            [](const QString &log, const QString &victim) {
                                                ASSERT_EQ(
                                                    ::link(QFile::encodeName(victim).constData(),
                                                           QFile::encodeName(log).constData()),
                                                    0);
                                            },
                                            std::nullopt},
                             PlantedLogCase{"AnotherUsersFile",
                                            [](const QString &log, const QString &) {
                                                writeAs(log, "another's\n", 4242);
                                            },
                                            std::nullopt},
                             PlantedLogCase{"TheUsersOwnLog",
                                            [](const QString &log, const QString &) {
                                                writeAs(log, "boot 1\nready\n", nobody);
                                            },
                                            QStringLiteral("boot 1\nready\n")}),
                         CaseName());

struct SystemFolderCase
{
    std::string name;
    // Shell lines run in the namespace before the service starts.
    QString before;
    // Whether the service listens (and is then ended by the test); else it refuses to start.
    bool listens;
    // What `stat -c '%U %a'` says of the system folder and of the socket afterwards.
    QString after;
};

class SystemSocketFolderTest
    : public RuntimeServiceRootTest
    , public ::testing::WithParamInterface<SystemFolderCase>
{};

TEST_P(SystemSocketFolderTest, OnlySystemdMakesTheFolderOfEveryUsersSocket)
{
    // In a mount namespace of its own with an empty /run, so the host's /run stays untouched.
    // The shell prints the service's process id, waits for the service to end and then shows the
    // folder and the socket it left.
    const TemporaryFolder folder;
    QProcess shell;
    shell.setProcessChannelMode(QProcess::SeparateChannels);
    shell.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"),
                 QStringLiteral("--propagation"),
                 QStringLiteral("private"),
                 QStringLiteral("--"),
                 QStringLiteral("/bin/sh"),
                 QStringLiteral("-c"),
                 QStringLiteral("mount -t tmpfs tmpfs /run || exit 90\n%1\n"
                                "\"$0\" --user %2 --runtime-directory \"$1\" "
                                "--application-folder \"$2\" &\n"
                                "echo $!\n"
                                "wait $!\n"
                                "status=$?\n"
                                "stat -c '%U %a' /run/tavolen-runtime /run/tavolen-runtime/%2.sock "
                                "2>/dev/null\n"
                                "exit $status")
                     .arg(GetParam().before)
                     .arg(nobody),
                 QStringLiteral(TAVOLEN_SERVICE_PROGRAM),
                 folder.filePath(QStringLiteral("runtime")),
                 testProgramFolder()});
    ASSERT_TRUE(shell.waitForStarted());
    ASSERT_TRUE(pollUntil([&shell] {
        (void)shell.waitForReadyRead(20);
        return shell.canReadLine() || shell.state() == QProcess::NotRunning;
    }));
    const qint64 service = shell.readLine().trimmed().toLongLong();
    ASSERT_GT(service, 0);

    // Until it listens, or ends by itself (the shell reaps it).
    const QString socket = QStringLiteral("/run/tavolen-runtime/%1.sock").arg(nobody);
    const auto listens = [service, &socket] { return unixSocketListens(service, socket); };
    const bool listened
        = pollUntil([&] { return listens() || ::kill(pid_t(service), 0) != 0; }) && listens();
    if (listened) {
        ::kill(pid_t(service), SIGTERM);
    }
    ASSERT_TRUE(shell.waitForFinished(int(generousDeadline.count())));
    const QString errors = QString::fromUtf8(shell.readAllStandardError());
    EXPECT_EQ(listened, GetParam().listens) << errors.toStdString();
    EXPECT_EQ(shell.exitCode(), GetParam().listens ? 128 + SIGTERM : 1) << errors.toStdString();
    EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()), GetParam().after);
    if (!GetParam().listens) {
        EXPECT_TRUE(errors.contains(QStringLiteral("made only by the system's socket units")))
            << errors.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(RuntimeServiceRoot,
                         SystemSocketFolderTest,
                         ::testing::Values(SystemFolderCase{"MissingIsNotMade", {}, false, {}},
                                           SystemFolderCase{
                                               "MadeBySystemdIsUsedAsItIs",
                                               QStringLiteral("mkdir -m 0755 /run/tavolen-runtime"),
                                               true,
                                               QStringLiteral("root 755\nnobody 600\n")}),
                         CaseName());

} // namespace

} // namespace tavolen::testing
