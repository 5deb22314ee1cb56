/*
 * Exercises the runtime service's listening side with gtest cases. Raw message bytes go through
 * answerRuntimeServiceMessage to a handler over a FakeDevelopmentRuntime and come back as an
 * encoded response. The peer check admits or refuses a connecting process by its user and
 * executable path, and the socket helpers create, refuse or replace a Unix socket file and take a
 * socket passed in by systemd. RuntimeServiceOptions turns command-line arguments into the served
 * user and paths. Each parameterised suite pairs a case struct with an instantiation named through
 * CaseName.
 */
#include "service/RuntimeServiceListener.h"

#include "protocol/TavolenRuntimeServiceCoding.h"
#include "service/RuntimeServiceOptions.h"
#include "service/RuntimeServicePeerCheck.h"
#include "service/RuntimeServiceSocket.h"

#include "support/CaseName.h"
#include "support/FakeDevelopmentRuntime.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::service {

namespace {

using protocol::TavolenRuntimeServiceResponse;
using Response = TavolenRuntimeServiceResponse;

// One raw message and the alternative its decoded reply must hold.
struct MessageCase
{
    std::string name;
    QByteArray message;
    // The answer's case; a failure's text is the decoder's own, so only its presence counts.
    std::size_t answerIndex;
};

class RuntimeServiceMessageTest : public ::testing::TestWithParam<MessageCase>
{};

TEST_P(RuntimeServiceMessageTest, UndecodableBytesAreAnsweredWithAFailureWithoutTheRuntime)
{
    // The one fake stands in for both runtime roles the handler takes, so its call list shows any
    // runtime work at all.
    auto runtime = std::make_shared<testing::FakeDevelopmentRuntime>();
    auto handler = std::make_shared<TavolenRuntimeServiceRequestHandler>(runtime, runtime);
    const QByteArray reply
        = testing::runSync(answerRuntimeServiceMessage(handler, GetParam().message));
    // The reply is decoded again so the test checks the variant alternative rather than exact
    // bytes.
    const Response response = protocol::decodeResponse(reply);
    EXPECT_EQ(response.value.index(), GetParam().answerIndex) << reply.toStdString();
    if (const auto *failure = std::get_if<Response::Failure>(&response.value)) {
        EXPECT_FALSE(failure->message.isEmpty());
    }
    // None of these messages may reach the runtime, whether it was answered or refused.
    EXPECT_TRUE(runtime->calls.isEmpty()) << runtime->calls.join(u", ").toStdString();
}

// The position the Failure alternative is expected to hold in the response variant; a ping's Ready
// is expected at 0.
constexpr std::size_t failureIndex = 6;

// A response-shaped message and a request with a missing field are valid JSON yet still fail, so
// decoding checks kind and fields, not only syntax.
INSTANTIATE_TEST_SUITE_P(
    RuntimeServiceMessage,
    RuntimeServiceMessageTest,
    ::testing::Values(MessageCase{"Ping", R"({"ping":{"clientVersion":3}})", 0},
                      MessageCase{"NotJson", "\x01garbage", failureIndex},
                      MessageCase{"Empty", "", failureIndex},
                      MessageCase{"AResponse", R"({"ready":{"serviceVersion":3}})", failureIndex},
                      MessageCase{"MissingField", R"({"state":{}})", failureIndex}),
    testing::CaseName());

// One connecting process: its user, where its executable lies, and whether the check should let it
// in.
struct PeerCase
{
    std::string name;
    uid_t user;
    QString executable; // below the temporary folder; empty: unreadable
    bool admitted;
};

class RuntimeServicePeerCheckTest : public ::testing::TestWithParam<PeerCase>
{};

TEST_P(RuntimeServicePeerCheckTest,
       AdmitsTheServedUserOrRootRunningATavolenProgramOfTheInstallation)
{
    const testing::TemporaryFolder folder;
    // Each file's name and folder test one rule of the check; the content only has to exist.
    for (const char *name : {"service/tavolen-runtime-service",
                             "service/tavolen_client_tests",
                             "service/python3",
                             "application/tavolen",
                             "elsewhere/tavolen",
                             "service-other/tavolen"}) {
        folder.write(QString::fromLatin1(name), "#!");
    }
    // The link lies inside the served folder but points outside it, so the check must judge by the
    // resolved target.
    QFile::link(folder.filePath(QStringLiteral("elsewhere/tavolen")),
                folder.filePath(QStringLiteral("service/tavolen-link")));

    // The check serves user 1000 and trusts the two folders; root (user 0) is admitted too, as the
    // second case shows.
    const RuntimeServicePeerCheck check(1000,
                                        {folder.filePath(QStringLiteral("service")),
                                         folder.filePath(QStringLiteral("application"))});
    RuntimeServicePeer peer;
    peer.processID = 42;
    peer.userID = GetParam().user;
    // With no path the peer's executable stays unset, which stands for a process whose executable
    // could not be read.
    if (!GetParam().executable.isEmpty()) {
        peer.executable = folder.filePath(GetParam().executable);
    }
    EXPECT_EQ(check.admits(peer), GetParam().admitted);
}

// "service/tavolen (deleted)" is never written: the suffix is what Linux shows for a running
// program whose file was removed, and it is refused.
INSTANTIATE_TEST_SUITE_P(
    RuntimeServicePeerCheck,
    RuntimeServicePeerCheckTest,
    ::testing::Values(
        PeerCase{"ServedUserBesideTheService", 1000, "service/tavolen_client_tests", true},
        PeerCase{"RootInTheApplicationFolder", 0, "application/tavolen", true},
        PeerCase{"OtherUser", 1001, "application/tavolen", false},
        PeerCase{"OtherFolder", 1000, "elsewhere/tavolen", false},
        PeerCase{"FolderNameSharingAPrefix", 1000, "service-other/tavolen", false},
        PeerCase{"NotATavolenProgram", 1000, "service/python3", false},
        PeerCase{"DeletedSinceItStarted", 1000, "service/tavolen (deleted)", false},
        PeerCase{"LinkIntoTheFolder", 1000, "service/tavolen-link", false},
        PeerCase{"Unreadable", 1000, "", false}),
    testing::CaseName());

// The socket must be owner-only, a second listener on a live socket must fail, and a path that is
// not a socket must be left untouched.
TEST(RuntimeServiceSocket, AppearsForItsOwnerOnlyAndReplacesOnlyADeadSocket)
{
    const testing::TemporaryFolder folder;
    const QString path = folder.filePath(QStringLiteral("service/runtime.sock"));
    core::FileDescriptor first = listenOnRuntimeServiceSocket(path, ::getuid(), ::getgid());
    struct stat socketStatus
    {};
    struct stat folderStatus
    {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &socketStatus), 0);
    ASSERT_EQ(::stat(QFile::encodeName(folder.filePath(QStringLiteral("service"))).constData(),
                     &folderStatus),
              0);
    // Masking with 07777 keeps the permission and special bits and drops the file type, so 0600
    // and 0700 mean owner access only.
    EXPECT_EQ(socketStatus.st_mode & 07777, 0600U);
    EXPECT_EQ(folderStatus.st_mode & 07777, 0700U);

    EXPECT_THROW((void)listenOnRuntimeServiceSocket(path, ::getuid(), ::getgid()),
                 RuntimeServiceSocketError)
        << "a live service keeps its socket";
    // Closing the first listener leaves a dead socket file behind, which the next call may
    // replace.
    first.close();
    const core::FileDescriptor second = listenOnRuntimeServiceSocket(path, ::getuid(), ::getgid());
    EXPECT_TRUE(second.valid()) << "the dead socket is replaced";

    // A plain file at the path must make the call throw rather than be deleted, as the unchanged
    // content shows.
    const QString plainFile = folder.write(QStringLiteral("plain"), "keep");
    EXPECT_THROW((void)listenOnRuntimeServiceSocket(plainFile, ::getuid(), ::getgid()),
                 RuntimeServiceSocketError);
    EXPECT_EQ(folder.read(QStringLiteral("plain")), "keep");
}

TEST(RuntimeServiceSocket, SystemdSocketOnlyForThisProcess)
{
    // LISTEN_PID names another process, so the passed socket is not this process's and nothing is
    // taken.
    qputenv("LISTEN_PID", QByteArray::number(::getpid() + 1));
    qputenv("LISTEN_FDS", "1");
    EXPECT_EQ(takeSystemdListeningSocket(), std::nullopt);
    // Both variables are cleared even when nothing is taken, so child processes cannot mistake
    // them for their own.
    EXPECT_FALSE(qEnvironmentVariableIsSet("LISTEN_PID"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("LISTEN_FDS"));
}

// Parsing with no arguments serves the calling user and leaves the socket path and anchor unset.
TEST(RuntimeServiceOptions, ReadsTheCommandLineAndRefusesWhatItDoesNotKnow)
{
    const RuntimeServiceOptions defaults = RuntimeServiceOptions::parse({});
    EXPECT_EQ(defaults.servedUserID, ::getuid());
    EXPECT_EQ(defaults.socketPath, std::nullopt);

    const RuntimeServiceOptions given
        = RuntimeServiceOptions::parse({"--user",
                                        "65534",
                                        "--socket",
                                        "/tmp/s.sock",
                                        "--runtime-directory",
                                        "/tmp/runtime",
                                        "--application-folder",
                                        "/opt/tavolen/bin",
                                        "--trusted-file-system-anchor",
                                        "/var/lib/tavolen"});
    EXPECT_EQ(given.servedUserID, 65534U);
    EXPECT_EQ(given.listeningPath(), QStringLiteral("/tmp/s.sock"));
    EXPECT_EQ(given.runtimePaths().root, QStringLiteral("/tmp/runtime"));
    EXPECT_EQ(given.applicationFolder, QStringLiteral("/opt/tavolen/bin"));
    EXPECT_EQ(given.trustedFileSystemAnchor, QStringLiteral("/var/lib/tavolen"));
    EXPECT_EQ(defaults.trustedFileSystemAnchor, std::nullopt);

    // A non-numeric user, a flag without its value, and an unknown flag each throw.
    for (const QStringList &wrong :
         {QStringList{"--user", "nobody"}, QStringList{"--user"}, QStringList{"--verbose", "1"}}) {
        EXPECT_THROW((void)RuntimeServiceOptions::parse(wrong), RuntimeServiceOptionsError)
            << wrong.join(u' ').toStdString();
    }
}

struct RuntimeDirectoryCase
{
    std::string name;
    QStringList arguments;
    // The expected runtime directory: given, or below the home of this account.
    std::optional<QString> given;
    uid_t account;
};

class RuntimeServiceDefaultDirectoryTest : public ::testing::TestWithParam<RuntimeDirectoryCase>
{};

// The root is expected from the served account's home, never from this process's XDG_DATA_HOME.
TEST_P(RuntimeServiceDefaultDirectoryTest, FollowsTheServedAccountAndNeverThisProcessesSession)
{
    // Under systemd the service's environment is not the user's session: it must not count.
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    // A session value is planted to show that parsing ignores it.
    qputenv("XDG_DATA_HOME", "/session/data");
    const QString root = RuntimeServiceOptions::parse(GetParam().arguments).runtimePaths().root;
    // The variable is restored before any assertion, so a failing ASSERT cannot leave the planted
    // value for later tests.
    if (previous.isNull()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", previous);
    }

    const passwd *account = ::getpwuid(GetParam().account);
    ASSERT_NE(account, nullptr);
    // Without a given directory, the expected path for account 65534 is built from that account's
    // home, e.g. its pw_dir plus "/.local/share/Tavolen/Runtime".
    EXPECT_EQ(root,
              GetParam().given.value_or(QFile::decodeName(account->pw_dir)
                                        + QStringLiteral("/.local/share/Tavolen/Runtime")));
}

// In GivenDirectoryWins the account 0 is never used for the expectation, since the given path
// wins.
INSTANTIATE_TEST_SUITE_P(
    RuntimeServiceOptions,
    RuntimeServiceDefaultDirectoryTest,
    ::testing::Values(RuntimeDirectoryCase{"OwnUser", {}, std::nullopt, ::getuid()},
                      RuntimeDirectoryCase{"ServedUser", {"--user", "65534"}, std::nullopt, 65534},
                      RuntimeDirectoryCase{"GivenDirectoryWins",
                                           {"--runtime-directory", "/srv/runtime"},
                                           "/srv/runtime",
                                           0}),
    testing::CaseName());

} // namespace

} // namespace tavolen::service
