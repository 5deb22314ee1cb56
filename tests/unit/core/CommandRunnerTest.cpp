/*
 * Runs real programs through CommandRunner and checks what each run reports: exit code or signal,
 * output, error output, error message and failure description. The options tested are the
 * environment, standard input, working folder, output descriptor, deadline, stop token and
 * detached grace, and the runs as another user, which must start with nothing of this process's,
 * stay within output, idle and free-space bounds, and take with them whatever they leave running.
 * Each run is a QCoro task that testing::runSync drives to its end on the event loop, so timers
 * set by a test fire while it waits. Several tests change state of the whole process (umask,
 * signals, limits, environment, working folder, subreaper flag) and put it back in scope guards;
 * those that need root or strace skip otherwise.
 */
#include "core/CommandRunner.h"

#include "core/Files.h"
#include "core/OwnMountNamespace.h"

#include "support/CaseName.h"
#include "support/HostProbes.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/ScopedVariable.h"
#include "support/TemporaryFolder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <stop_token>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavolen::core {

namespace {

using namespace std::chrono_literals;

// Given in full, since a bare program name is not looked up in PATH, as the
// BareNameIsNotSearchedInPath case shows.
const QString shell = QStringLiteral("/bin/sh");

// A limit a test sees enforced on a program that wrote before it: far longer than starting a
// program takes on a loaded machine, so that only the fault trips it.
constexpr std::chrono::seconds pastItsStart{3};

// A program that runs `script` in the shell.
QStringList script(const char *text)
{
    // The shell runs the text; any further arguments become $0, $1 and so on, which the detached
    // tests use to pass a file path.
    return {QStringLiteral("-c"), QString::fromUtf8(text)};
}

// Each of these helpers sets one option on defaults, so a case differs from a default run in one
// thing only.
CommandOptions withEnvironment(QMap<QString, QString> environment)
{
    CommandOptions options;
    options.environment = std::move(environment);
    return options;
}

CommandOptions withInput(QByteArray input)
{
    CommandOptions options;
    options.standardInput = std::move(input);
    return options;
}

CommandOptions withDeadline(std::chrono::milliseconds deadline)
{
    CommandOptions options;
    options.deadline = deadline;
    return options;
}

CommandOptions keepingErrorsApart()
{
    CommandOptions options;
    options.separateErrorOutput = true;
    return options;
}

// One run and what it must report; "@" in a program path stands for the test's own folder.
struct RunCase
{
    const char *name;
    QString program;
    QStringList arguments;
    CommandOptions options;
    // The exit code, or none when the program did not start, was ended by a signal or was ended by
    // the runner.
    std::optional<qint32> status;
    QString output;
    // Compared after "@" is replaced, like the program path and the failure description.
    std::optional<QString> errorMessage;
    QString failureDescription;
    // Defaults to empty: only a run with separateErrorOutput fills it, as ErrorOutputKeptApart
    // does.
    QString errorOutput = {};

    friend void PrintTo(const RunCase &c, std::ostream *out) { *out << c.name; }
};

class CommandRunnerRun : public ::testing::TestWithParam<RunCase>
{
protected:
    // Makes a script without execute permission and a folder, both of which a run must refuse with
    // the not-found message.
    CommandRunnerRun()
    {
        m_folder.write(QStringLiteral("not-executable"), "#!/bin/sh\necho hello\n");
        QDir().mkdir(m_folder.filePath(QStringLiteral("folder")));
    }

    // Replaces every "@", not only the first, since an error message may name the path more than
    // once.
    [[nodiscard]] QString resolved(QString text) const
    {
        return text.replace(QLatin1Char('@'), m_folder.path());
    }

    testing::TemporaryFolder m_folder;
};

TEST_P(CommandRunnerRun, ReportsHowTheProgramEnded)
{
    const RunCase &c = GetParam();
    const QString program = resolved(c.program);
    CommandRunner runner;
    // runSync waits for the task's result on the event loop.
    const CommandResult result = testing::runSync(runner.run(program, c.arguments, c.options));

    EXPECT_EQ(result.executablePath, program);
    EXPECT_EQ(result.arguments, c.arguments);
    EXPECT_EQ(result.terminationStatus, c.status);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.errorOutput, c.errorOutput);
    EXPECT_EQ(result.errorMessage,
              c.errorMessage ? std::optional(resolved(*c.errorMessage)) : std::nullopt);
    EXPECT_EQ(result.failureDescription(), resolved(c.failureDescription));
    // A run succeeds only with exit code 0 and no error message, so a program that was stopped or
    // ended never counts as a success.
    EXPECT_EQ(result.succeeded(), c.status == 0 && !c.errorMessage);
}

// A missing file, a file without execute permission and a folder all share this message, followed
// by the path as given.
const QString notFound = QStringLiteral("The executable was not found or is not executable: ");

// The failure description is the error message when there is one, else the trimmed error output
// when it is kept apart, else the trimmed output, else a sentence naming the exit code. Output and
// error output share one text in the order written unless kept apart, and a megabyte of output is
// kept whole. Any output that is not valid UTF-8 (the invalid byte, truncated, surrogate and
// overlong cases) comes back empty. Standard input is the null device unless given, so cat ends at
// once rather than at the deadline.
INSTANTIATE_TEST_SUITE_P(
    Programs,
    CommandRunnerRun,
    ::testing::Values(RunCase{"MissingProgram",
                              QStringLiteral("@/missing"),
                              {},
                              {},
                              std::nullopt,
                              {},
                              notFound + QStringLiteral("@/missing"),
                              notFound + QStringLiteral("@/missing")},
                      RunCase{"FileWithoutExecutePermission",
                              QStringLiteral("@/not-executable"),
                              {},
                              {},
                              std::nullopt,
                              {},
                              notFound + QStringLiteral("@/not-executable"),
                              notFound + QStringLiteral("@/not-executable")},
                      RunCase{"Folder",
                              QStringLiteral("@/folder"),
                              {},
                              {},
                              std::nullopt,
                              {},
                              notFound + QStringLiteral("@/folder"),
                              notFound + QStringLiteral("@/folder")},
                      // A bare name is a path like any other, never looked up in PATH.
                      RunCase{"BareNameIsNotSearchedInPath",
                              QStringLiteral("sh"),
                              script("true"),
                              {},
                              std::nullopt,
                              {},
                              notFound + QStringLiteral("sh"),
                              notFound + QStringLiteral("sh")},
                      RunCase{"ExitCodeWithoutOutput",
                              shell,
                              script("exit 3"),
                              {},
                              3,
                              {},
                              std::nullopt,
                              QStringLiteral("The command finished with exit code 3.")},
                      RunCase{"ErrorOutputTrimmed",
                              shell,
                              script("printf '  denied\\n' >&2; exit 1"),
                              {},
                              1,
                              QStringLiteral("denied"),
                              std::nullopt,
                              QStringLiteral("denied")},
                      RunCase{"SuccessKeepsItsOutput",
                              shell,
                              script("echo done"),
                              {},
                              0,
                              QStringLiteral("done"),
                              std::nullopt,
                              QStringLiteral("done")},
                      RunCase{"BothStreamsInTheOrderWritten",
                              shell,
                              script("echo one; echo two >&2; echo three; echo four >&2"),
                              {},
                              0,
                              QStringLiteral("one\ntwo\nthree\nfour"),
                              std::nullopt,
                              QStringLiteral("one\ntwo\nthree\nfour")},
                      RunCase{"LargeOutput",
                              shell,
                              script("head -c 1048576 /dev/zero | tr '\\0' a; echo; echo end >&2"),
                              {},
                              0,
                              QString(1048576, QLatin1Char('a')) + QStringLiteral("\nend"),
                              std::nullopt,
                              QString(1048576, QLatin1Char('a')) + QStringLiteral("\nend")},
                      RunCase{"GivenEnvironmentIsTheWholeEnvironment",
                              QStringLiteral("/usr/bin/env"),
                              {},
                              withEnvironment({{QStringLiteral("A"), QStringLiteral("1")}}),
                              0,
                              QStringLiteral("A=1"),
                              std::nullopt,
                              QStringLiteral("A=1")},
                      RunCase{"EmptyEnvironmentInheritsNothing",
                              QStringLiteral("/usr/bin/env"),
                              {},
                              withEnvironment({}),
                              0,
                              {},
                              std::nullopt,
                              QStringLiteral("The command finished with exit code 0.")},
                      RunCase{"InvalidByte",
                              shell,
                              script("printf 'ok\\377'"),
                              {},
                              0,
                              {},
                              std::nullopt,
                              QStringLiteral("The command finished with exit code 0.")},
                      RunCase{"TruncatedSequenceAtTheEnd",
                              shell,
                              script("printf 'caf\\303'; exit 2"),
                              {},
                              2,
                              {},
                              std::nullopt,
                              QStringLiteral("The command finished with exit code 2.")},
                      RunCase{"EncodedSurrogate",
                              shell,
                              script("printf '\\355\\240\\200'"),
                              {},
                              0,
                              {},
                              std::nullopt,
                              QStringLiteral("The command finished with exit code 0.")},
                      RunCase{"OverlongEncoding",
                              shell,
                              script("printf '\\300\\257'"),
                              {},
                              0,
                              {},
                              std::nullopt,
                              QStringLiteral("The command finished with exit code 0.")},
                      RunCase{"ValidMultibyteText",
                              shell,
                              script("printf ' caf\\303\\251 \\344\\270\\255 \\n'"),
                              {},
                              0,
                              QStringLiteral("café 中"),
                              std::nullopt,
                              QStringLiteral("café 中")},
                      RunCase{"StandardInputIsTheNullDevice",
                              QStringLiteral("/bin/cat"),
                              {},
                              withDeadline(5s),
                              0,
                              {},
                              std::nullopt,
                              QStringLiteral("The command finished with exit code 0.")},
                      RunCase{"GivenStandardInput",
                              QStringLiteral("/bin/cat"),
                              {},
                              withInput("line one\nline two\n"),
                              0,
                              QStringLiteral("line one\nline two"),
                              std::nullopt,
                              QStringLiteral("line one\nline two")},
                      RunCase{"DeadlineEndsTheProgram",
                              shell,
                              script("echo started; exec sleep 600"),
                              withDeadline(pastItsStart),
                              std::nullopt,
                              QStringLiteral("started"),
                              QStringLiteral("The command did not finish within 3 seconds."),
                              QStringLiteral("The command did not finish within 3 seconds.")},
                      RunCase{"ProgramEndedBySignal",
                              shell,
                              script("kill -KILL $$"),
                              {},
                              std::nullopt,
                              {},
                              QStringLiteral("The command was ended by signal 9."),
                              QStringLiteral("The command was ended by signal 9.")},
                      RunCase{"ErrorOutputKeptApart",
                              shell,
                              script("echo '{\"state\": 1}'; echo '  failed  ' >&2; exit 1"),
                              keepingErrorsApart(),
                              1,
                              QStringLiteral("{\"state\": 1}"),
                              std::nullopt,
                              QStringLiteral("failed"),
                              QStringLiteral("failed")}),
    testing::CaseName());

TEST(CommandRunner, StartsInTheGivenFolder)
{
    const testing::TemporaryFolder folder;
    CommandOptions options;
    options.currentDirectoryPath = folder.path();
    CommandRunner runner;
    const CommandResult result
        = testing::runSync(runner.run(QStringLiteral("/bin/pwd"), {QStringLiteral("-P")}, options));
    // pwd -P prints the physical path, so it is compared with the canonical form of a temporary
    // folder that may sit behind a symbolic link.
    EXPECT_EQ(result.output, QFileInfo(folder.path()).canonicalFilePath());
    EXPECT_TRUE(result.succeeded());
}

// The system refuses the start after the checks passed: the reason is the error message.
TEST(CommandRunner, ALaunchTheSystemRefusesIsReportedAsNotStarted)
{
    const testing::TemporaryFolder folder;
    // A few bytes marked executable: the file exists and has execute permission, yet the system
    // refuses to start it.
    const QString junk = folder.write(QStringLiteral("junk"),
                                      QByteArray("\x7f"
                                                 "ELF\x01\x02",
                                                 6));
    QFile::setPermissions(junk, QFile::permissions(junk) | QFile::ExeOwner);
    CommandOptions inMissingFolder;
    // The shell itself is fine here; only the working folder is missing, so the start fails after
    // the checks on the program.
    inMissingFolder.currentDirectoryPath = folder.filePath(QStringLiteral("gone"));

    CommandOptions detached;
    // The two detached variants take the same two failures through the detached path, which must
    // report them the same way.
    detached.detachedGrace = testing::generousDeadline;
    CommandOptions detachedInMissingFolder = inMissingFolder;
    detachedInMissingFolder.detachedGrace = testing::generousDeadline;

    CommandRunner runner;
    const CommandResult notAProgram = testing::runSync(runner.run(junk, {}, {}));
    const CommandResult noFolder
        = testing::runSync(runner.run(shell, script("true"), inMissingFolder));
    const CommandResult notAProgramDetached = testing::runSync(runner.run(junk, {}, detached));
    const CommandResult noFolderDetached
        = testing::runSync(runner.run(shell, script("true"), detachedInMissingFolder));
    // Whichever way the start failed, there is no status and no output, the message is not empty
    // and becomes the failure description, and no process is left to report.
    for (const CommandResult &result :
         {notAProgram, noFolder, notAProgramDetached, noFolderDetached}) {
        EXPECT_FALSE(result.terminationStatus);
        EXPECT_TRUE(result.output.isEmpty());
        ASSERT_TRUE(result.errorMessage);
        EXPECT_FALSE(result.errorMessage->isEmpty());
        EXPECT_EQ(result.failureDescription(), *result.errorMessage);
        EXPECT_FALSE(result.succeeded());
        EXPECT_FALSE(result.detachedProcessId);
    }
}

TEST(CommandRunner, OutputGoesToAGivenDescriptor)
{
    const testing::TemporaryFolder folder;
    const QString log = folder.filePath(QStringLiteral("log"));
    // O_APPEND keeps both runs' writes in order at the file's end; O_CLOEXEC keeps the descriptor
    // from being inherited by any program except through the option.
    const int descriptor = ::open(
        QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    CommandOptions options;
    options.outputDescriptor = descriptor;
    CommandRunner runner;
    const CommandResult result
        = testing::runSync(runner.run(shell, script("echo out; echo err >&2"), options));
    EXPECT_EQ(result.terminationStatus, 0);
    EXPECT_TRUE(result.output.isEmpty());
    // Both streams end up in the file in the order written, and nothing is captured in the
    // result's output.
    EXPECT_EQ(folder.read(QStringLiteral("log")), QByteArray("out\nerr\n"));

    // Standard error kept apart stays out of the descriptor.
    options.separateErrorOutput = true;
    // Only the standard output of this second run is appended to the log; its standard error comes
    // back in the result.
    const CommandResult apart
        = testing::runSync(runner.run(shell, script("echo data; echo why >&2"), options));
    ::close(descriptor);
    EXPECT_EQ(apart.errorOutput, QStringLiteral("why"));
    EXPECT_EQ(folder.read(QStringLiteral("log")), QByteArray("out\nerr\ndata\n"));
}

// The user a run as another user runs as: nobody when this process is root, else this process's.
CommandOptions::AsUser someoneElse()
{
    CommandOptions::AsUser user;
    // 65534 is used only when this process is root; otherwise the run keeps this process's own
    // ids, which needs no privilege.
    user.userId = ::geteuid() == 0 ? 65534 : ::geteuid();
    user.groupId = ::geteuid() == 0 ? 65534 : ::getegid();
    return user;
}

// What a program run as someone else keeps of this process's when this process cannot take it
// away: its supplementary groups and its bounding set, as the program prints them.
QString ownGroups()
{
    // A root process drops the program's supplementary groups, so none are expected.
    if (::geteuid() == 0) {
        return {};
    }
    // The first getgroups call gives the count and the second fills the list; max with 0 turns a
    // failing call's -1 into an empty list.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(
        std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    QStringList listed;
    for (const gid_t group : groups) {
        listed.append(QString::number(group));
    }
    return listed.join(u',');
}

QString ownBoundingSet()
{
    if (::geteuid() == 0) {
        // Root empties the bounding set, so all sixteen hex digits are zero.
        return QStringLiteral("0000000000000000");
    }
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("CapBnd:")) {
                // Skips the seven characters of "CapBnd:" and trims the tab, leaving the hex mask
                // as /proc prints it.
                return QString::fromLatin1(line.mid(7).trimmed());
            }
        }
    }
    return {};
}

// The mount namespace a program run as someone else is in: the one this process started in.
QString hostNamespaceLink()
{
    struct stat info
    {};
    // When hostMountNamespace holds a descriptor, its inode number is what /proc shows for that
    // namespace; otherwise the current namespace's link is used, whose target ends in the same
    // mnt:[inode] form.
    if (hostMountNamespace() >= 0 && ::fstat(hostMountNamespace(), &info) == 0) {
        return QStringLiteral("mnt:[%1]").arg(info.st_ino);
    }
    return QFile::symLinkTarget(QStringLiteral("/proc/self/ns/mnt")).section(u'/', -1);
}

TEST(CommandRunner, AProgramRunAsAUserHoldsNothingOfThisProcesss)
{
    const testing::TemporaryFolder folder;
    // A descriptor this process leaves open across exec, and a working folder of its own.
    const int inherited
        = ::open(QFile::encodeName(folder.path()).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GT(inherited, 2);
    const QString before = QDir::currentPath();
    // This process moves into the folder and the run asks for that folder too, yet the program run
    // as another user must start in /.
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    const int output = ::open(QFile::encodeName(folder.filePath(QStringLiteral("out"))).constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC,
                              0600);
    ASSERT_GE(output, 0);

    CommandOptions options;
    options.asUser = someoneElse();
    // One mebibyte, far more than the few lines the script prints, so the bound never ends this
    // run.
    options.asUser->outputLimit = 1 << 20;
    options.outputDescriptor = output;
    options.currentDirectoryPath = folder.path();
    // The script prints one line each for its ids and groups, its working folder, its open
    // descriptors, whether its standard output is a pipe, the value its prctl call wrote with its
    // capability fields, its mount namespace with whether it leads its session and process group,
    // and its session keyring's description.
    const QString program = QStringLiteral(R"(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
signal = ctypes.c_int(0)
libc.prctl(2, ctypes.byref(signal))
status = dict(line.split(":\t", 1) for line in open("/proc/self/status").read().splitlines()
              if ":\t" in line)
print(os.getuid(), os.geteuid(), os.getgid(), os.getegid(), ",".join(map(str, os.getgroups())))
print(os.getcwd())
print(",".join(sorted(os.listdir("/proc/self/fd"))))
print(os.readlink("/proc/self/fd/1").startswith("pipe:"))
print(signal.value, status["NoNewPrivs"].strip(), status["CapInh"].strip(),
      status["CapPrm"].strip(), status["CapEff"].strip(), status["CapBnd"].strip(),
      status["CapAmb"].strip())
print(os.readlink("/proc/self/ns/mnt"), os.getsid(0) == os.getpid(), os.getpgid(0) == os.getpid())
keyring = ctypes.create_string_buffer(256)
libc.syscall(int(sys.argv[1]), 6, ctypes.c_long(-3), keyring, ctypes.c_long(256))
print(keyring.value.decode())
)");
    CommandRunner runner;
    const CommandResult result
        = testing::runSync(runner.run(QStringLiteral("/usr/bin/python3"),
                                      {QStringLiteral("-c"), program, QString::number(SYS_keyctl)},
                                      options));
    ::close(output);
    ::close(inherited);
    // The working folder is put back before the first assertion that could return early.
    ASSERT_TRUE(QDir::setCurrent(before));
    ASSERT_TRUE(result.succeeded()) << result.failureDescription().toStdString();

    const QStringList lines = QString::fromUtf8(folder.read(QStringLiteral("out"))).split(u'\n');
    // The whole output is printed when fewer than seven lines came back.
    ASSERT_GE(lines.size(), 7) << lines.join(u'\n').toStdString();
    const CommandOptions::AsUser &user = *options.asUser;
    EXPECT_EQ(lines.at(0),
              QStringLiteral("%1 %1 %2 %2 %3").arg(user.userId).arg(user.groupId).arg(ownGroups()));
    EXPECT_EQ(lines.at(1), QStringLiteral("/"));
    // Standard input, output and error, and the listing's own descriptor.
    EXPECT_EQ(lines.at(2), QStringLiteral("0,1,2,3"));
    // Even with an output descriptor given, the program writes into a pipe, and the runner copies
    // from it to the file.
    EXPECT_EQ(lines.at(3), QStringLiteral("True")) << "standard output is a pipe, not the file";
    const QString noCapabilities = QStringLiteral("0000000000000000");
    // The first field is the value the script's prctl call wrote, expected 9; then NoNewPrivs is 1
    // and the inheritable, permitted, effective and ambient sets are empty, while the bounding set
    // is whatever ownBoundingSet expects.
    EXPECT_EQ(lines.at(4),
              QStringLiteral("9 1 %1 %1 %1 %2 %1").arg(noCapabilities, ownBoundingSet()));
    // The host's mount namespace, where nothing this process mounts is; a session and process
    // group of its own; a session keyring of its own, the user's.
    EXPECT_EQ(lines.at(5), hostNamespaceLink() + QStringLiteral(" True True"));
    // The keyring's description starts with its type, then the user's id and group id.
    EXPECT_TRUE(
        lines.at(6).startsWith(QStringLiteral("keyring;%1;%2;").arg(user.userId).arg(user.groupId)))
        << lines.at(6).toStdString();
    EXPECT_TRUE(lines.at(6).endsWith(QStringLiteral(";_ses"))) << lines.at(6).toStdString();
}

QByteArray ownOomScore()
{
    QFile file(QStringLiteral("/proc/self/oom_score_adj"));
    // An unreadable file gives an empty score, which setOwnOomScore would then try to write back.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

bool setOwnOomScore(const QByteArray &score)
{
    QFile file(QStringLiteral("/proc/self/oom_score_adj"));
    // True only when the file opened and every byte of the score was written.
    return file.open(QIODevice::WriteOnly) && file.write(score) == score.size();
}

// A program run as a user starts with a fixed environment, not this process's (which may hold
// credentials), with every signal's default action and none blocked, whatever this process
// ignores or blocks, and with the system's umask and priorities, whatever this process's are
// (root's only lower: lowering them back takes root).
TEST(CommandRunner, AProgramRunAsAUserStartsWithAFixedEnvironmentDefaultSignalsAndPriorities)
{
    // umask sets 077 and returns the old mask, which the guard below puts back.
    const mode_t umask = ::umask(077);
    const bool privileged = ::geteuid() == 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    constexpr int ioprioWhoProcess = 1;
    // The idle I/O class in the form ioprio_set takes, for this process alone.
    constexpr int ioprioIdle = 3 << 13;
    const long ioPriority = ::syscall(SYS_ioprio_get, ioprioWhoProcess, 0);
    const QByteArray oomScore = ownOomScore();
    // Only root can lower its priorities back later, so only root makes them worse here: nice 5,
    // the idle I/O class and an OOM score of 500, none of which the program may inherit.
    if (privileged) {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 5), 0);
        ASSERT_EQ(::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioprioIdle), 0);
        ASSERT_TRUE(setOwnOomScore("500"));
    }
    // Restores the umask and, for root, the priorities, even when an assertion below returns
    // early.
    const auto priorities = qScopeGuard([&] {
        ::umask(umask);
        if (privileged) {
            ::setpriority(PRIO_PROCESS, 0, nice);
            ::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioPriority);
            setOwnOomScore(oomScore);
        }
    });
    const QByteArray marker = "TAVOLEN_TEST_MARKER";
    // The marker is in this process's environment and, with another value, in the run's options;
    // the program must see neither.
    ASSERT_TRUE(qputenv(marker, "root's"));
    struct sigaction ignored
    {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction hangUp
    {};
    struct sigaction user1
    {};
    // SIGHUP and SIGUSR1 are ignored here and SIGUSR2 is blocked; the program must show empty
    // ignored and blocked sets all the same.
    ASSERT_EQ(::sigaction(SIGHUP, &ignored, &hangUp), 0);
    ASSERT_EQ(::sigaction(SIGUSR1, &ignored, &user1), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t mask;
    // Blocks SIGUSR2 on this thread only and saves the thread's old mask for the guard.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
    const auto restore = qScopeGuard([&] {
        qunsetenv(marker.constData());
        ::sigaction(SIGHUP, &hangUp, nullptr);
        ::sigaction(SIGUSR1, &user1, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    });

    CommandOptions options;
    options.asUser = someoneElse();
    // Asked for, yet not given: the environment is the run's own.
    options.environment
        = QMap<QString, QString>{{QString::fromLatin1(marker), QStringLiteral("x")}};
    CommandRunner runner;
    const CommandResult result
        = testing::runSync(runner.run(shell,
                                      script("tr '\\0' '\\n' </proc/$$/environ | sort; "
                                             "grep -E '^Sig(Blk|Ign)' /proc/self/status; umask; "
                                             "cut -d' ' -f19 /proc/$$/stat; ionice -p $$; "
                                             "cat /proc/$$/oom_score_adj"),
                                      options));
    ASSERT_TRUE(result.succeeded()) << result.failureDescription().toStdString();
    // The expected HOME is the user's home folder, or / when the user has none.
    const QString home = homeFolderOf(options.asUser->userId).value_or(QStringLiteral("/"));
    // The environment holds exactly HOME, LC_ALL and PATH; the umask is 0022 and the nice value,
    // I/O priority and OOM score are all the system's defaults.
    EXPECT_EQ(result.output.split(u'\n'),
              (QStringList{QStringLiteral("HOME=") + home,
                           QStringLiteral("LC_ALL=C"),
                           QStringLiteral("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                                          "/sbin:/bin"),
                           QStringLiteral("SigBlk:\t0000000000000000"),
                           QStringLiteral("SigIgn:\t0000000000000000"),
                           QStringLiteral("0022"),
                           QStringLiteral("0"),
                           QStringLiteral("none: prio 0"),
                           QStringLiteral("0")}));
}

// A program run as a user that writes without end, or not at all, is ended; what is kept of
// its output stays bounded.
struct BoundCase
{
    const char *name;
    const char *script;
    // The most bytes the run copies to the descriptor; what the program writes past it ends the
    // run.
    quint64 outputLimit;
    // How long the program may write nothing before it is ended.
    std::chrono::milliseconds idleLimit;
    std::optional<qint32> status;
    std::optional<QString> errorMessage;
    // How what the descriptor holds starts (it holds no more than the bound).
    QByteArray copied;
    // What the result keeps of standard error: its size at most, and how it ends.
    qsizetype errorOutputAtMost;
    QString errorOutputEnd;

    friend void PrintTo(const BoundCase &c, std::ostream *out) { *out << c.name; }
};

class CommandRunnerBounds : public ::testing::TestWithParam<BoundCase>
{};

// The output goes to a file, so the bound is seen in what the file holds afterwards.
TEST_P(CommandRunnerBounds, EndAProgramPastThem)
{
    const BoundCase &c = GetParam();
    const testing::TemporaryFolder folder;
    const QString file = folder.filePath(QStringLiteral("out"));
    const int output
        = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    CommandOptions options;
    options.asUser = someoneElse();
    options.asUser->outputLimit = c.outputLimit;
    options.asUser->idleLimit = c.idleLimit;
    options.outputDescriptor = output;
    CommandRunner runner;
    const CommandResult result = testing::runSync(runner.run(shell, script(c.script), options));
    ::close(output);
    EXPECT_EQ(result.terminationStatus, c.status);
    EXPECT_EQ(result.errorMessage, c.errorMessage);
    const QByteArray copied = folder.read(QStringLiteral("out"));
    // However the run ended, the file never holds more than the bound.
    EXPECT_LE(quint64(copied.size()), c.outputLimit);
    EXPECT_TRUE(copied.startsWith(c.copied)) << copied.left(80).toStdString();
    EXPECT_LE(result.errorOutput.size(), c.errorOutputAtMost);
    EXPECT_TRUE(result.errorOutput.endsWith(c.errorOutputEnd))
        << result.errorOutput.right(80).toStdString();
}

// WithinTheBound writes exactly four bytes against a bound of four and finishes, its error output
// "why" kept whole. OutputPastTheBound is ended while cat writes without end, and the message
// names the bound. ErrorOutputWithoutEnd writes 200 million bytes to standard error, of which the
// result keeps no more than keptOutputBytes + 1 characters, including the end the program wrote
// last. Silent is ended 3 seconds after its last write. SlowButSteady writes every half second for
// about 3.5 seconds, longer than the 3-second idle limit, and finishes.
INSTANTIATE_TEST_SUITE_P(
    CommandRunner,
    CommandRunnerBounds,
    ::testing::Values(BoundCase{"WithinTheBound",
                                "printf data; echo why >&2",
                                4,
                                60s,
                                0,
                                std::nullopt,
                                "data",
                                3,
                                QStringLiteral("why")},
                      BoundCase{"OutputPastTheBound",
                                "printf data; exec cat /dev/zero",
                                1 << 20,
                                60s,
                                std::nullopt,
                                QStringLiteral("The command wrote more than 1048576 bytes."),
                                "data",
                                0,
                                QString()},
                      BoundCase{
                          "ErrorOutputWithoutEnd",
                          "head -c 200000000 /dev/zero | tr '\\0' x >&2; echo the-end >&2; exit 3",
                          0,
                          60s,
                          3,
                          std::nullopt,
                          "",
                          keptOutputBytes + 1,
                          QStringLiteral("xxxxthe-end")},
                      BoundCase{"Silent",
                                "printf data; exec sleep 600",
                                4,
                                pastItsStart,
                                std::nullopt,
                                QStringLiteral("The command wrote nothing for 3 seconds."),
                                "data",
                                0,
                                QString()},
                      // The limit follows progress, not the whole run, which outlasts it.
                      BoundCase{"SlowButSteady",
                                "for step in 1 2 3 4 5 6 7; do echo $step; sleep 0.5; done",
                                100,
                                pastItsStart,
                                0,
                                std::nullopt,
                                "1\n2\n3\n4\n5\n6\n7\n",
                                0,
                                QString()}),
    testing::CaseName());

// What a program run as a user writes never fills the disk it is kept on: the free space is
// looked at as it comes, not once before.
TEST(CommandRunner, AProgramRunAsAUserIsEndedBeforeItsOutputFillsTheDisk)
{
    // Mounting a file system needs root, so other users skip.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a small file system of the test's own needs root";
    }
    const testing::TemporaryFolder folder;
    const QByteArray small = QFile::encodeName(folder.filePath(QStringLiteral("small")));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(small)));
    // A 16 MiB tmpfs: the program writes 32 MiB into it against a 1 GiB output bound, so only the
    // free space can stop it.
    ASSERT_EQ(::mount("tmpfs", small.constData(), "tmpfs", MS_NODEV | MS_NOSUID, "size=16m"), 0);
    // A shared_ptr to nothing with a deleter acts as a scope guard: the deleter unmounts on every
    // way out of the test.
    const std::shared_ptr<void> unmount(nullptr,
                                        [&small](void *) { ::umount2(small.constData(), 0); });
    const int output = ::open(small + "/out", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    CommandOptions options;
    options.asUser = someoneElse();
    options.asUser->outputLimit = quint64{1} << 30;
    // 8 MiB must stay free, so of the 16 MiB the file may hold at most 8 MiB.
    options.asUser->outputKeptFree = quint64{8} << 20;
    options.outputDescriptor = output;
    CommandRunner runner;
    const CommandResult result
        = testing::runSync(runner.run(shell, script("exec head -c 33554432 /dev/zero"), options));
    struct stat kept
    {};
    // The file's size is read through the descriptor before it is closed.
    ASSERT_EQ(::fstat(output, &kept), 0);
    ::close(output);
    EXPECT_EQ(result.errorMessage,
              QStringLiteral("Less than 8 MiB would stay free where its output is kept."));
    // 16 MiB less the 8 MiB kept free leaves at most 8 MiB written.
    EXPECT_LE(kept.st_size, qint64{8} << 20);
}

// A run's caller can end it at once, from its own thread or another; a run stopped before it
// starts starts nothing.
enum class StopFrom {
    // The stop is requested before run is called.
    BeforeTheRun,
    // The stop is requested by a timer on the event loop that runSync drives.
    ThisThread,
    // The stop is requested by a separate thread while the run goes on.
    AnotherThread,
};

struct StopCase
{
    const char *name;
    StopFrom from;
    // Whether the run is as another user, which ends the program by another path than a plain run.
    bool asUser;

    friend void PrintTo(const StopCase &c, std::ostream *out) { *out << c.name; }
};

class CommandRunnerStop : public ::testing::TestWithParam<StopCase>
{};

TEST_P(CommandRunnerStop, EndsTheRun)
{
    const StopCase &c = GetParam();
    const testing::TemporaryFolder folder;
    const QString started = folder.filePath(QStringLiteral("started"));
    CommandOptions options;
    if (c.asUser) {
        options.asUser = someoneElse();
    }
    std::stop_source stopping;
    options.stop = stopping.get_token();
    std::thread stopper;
    const auto stop = [&stopping] { stopping.request_stop(); };
    switch (c.from) {
    case StopFrom::BeforeTheRun:
        // The token is already stopped when run is called, so the program must not start.
        stop();
        break;
    case StopFrom::ThisThread:
        // 100 ms lets the program start before the stop.
        QTimer::singleShot(100ms, stop);
        break;
    case StopFrom::AnotherThread:
        stopper = std::thread([stop] {
            std::this_thread::sleep_for(100ms);
            stop();
        });
        break;
    }
    // It never falls silent: only the stop ends it.
    const QStringList arguments{
        QStringLiteral("-c"),
        QStringLiteral("touch '%1' 2>/dev/null; while :; do echo tick; sleep 0.05; done")
            .arg(started)};
    CommandRunner runner;
    const CommandResult result = testing::runSync(runner.run(shell, arguments, options));
    // The stopping thread is joined before the checks, so it never outlives stopping and the
    // captures it refers to.
    if (stopper.joinable()) {
        stopper.join();
    }
    // A stop gives this message and no status, whichever thread asked and whether or not the
    // program had started.
    EXPECT_EQ(result.errorMessage, QStringLiteral("The command was stopped."));
    EXPECT_EQ(result.terminationStatus, std::nullopt);
    // Only the stop before the run can prove that nothing started; in the other cases the program
    // ran first.
    if (c.from == StopFrom::BeforeTheRun) {
        EXPECT_FALSE(QFileInfo::exists(started)) << "the program ran";
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandRunner,
    CommandRunnerStop,
    ::testing::Values(StopCase{"BeforeTheRun", StopFrom::BeforeTheRun, false},
                      StopCase{"FromThisThread", StopFrom::ThisThread, false},
                      StopCase{"AsAUserFromThisThread", StopFrom::ThisThread, true},
                      StopCase{"AsAUserFromAnotherThread", StopFrom::AnotherThread, true}),
    testing::CaseName());

// What a program run as a user leaves running goes with the run, however the run ends.
struct LeftCase
{
    const char *name;
    const char *script;
    // None lets the program exit on its own; pastItsStart makes the deadline end it while it
    // sleeps.
    std::optional<std::chrono::milliseconds> deadline;
    // It leaves the program's process group: only a run as another user ends it.
    bool leavesTheGroup = false;

    friend void PrintTo(const LeftCase &c, std::ostream *out) { *out << c.name; }
};

class CommandRunnerLeft : public ::testing::TestWithParam<LeftCase>
{};

TEST_P(CommandRunnerLeft, GoesWithTheRun)
{
    const LeftCase &c = GetParam();
    // Running as its own user, this process cannot end a process that left the group, so these
    // cases need root.
    if (c.leavesTheGroup && ::geteuid() != 0) {
        GTEST_SKIP() << "a run as this process's own user leaves what left its group alone";
    }
    CommandOptions options;
    options.asUser = someoneElse();
    options.deadline = c.deadline;
    CommandRunner runner;
    const CommandResult result = testing::runSync(runner.run(shell, script(c.script), options));
    bool parsed = false;
    // The background process's id is the first line of output.
    const qint64 left = result.output.section(u'\n', 0, 0).toLongLong(&parsed);
    ASSERT_TRUE(parsed && left > 0) << result.output.toStdString();
    // Polls until the left process is gone; if it never goes, it is killed so the failure leaves
    // nothing running.
    const bool gone = testing::pollUntil([left] { return testing::processGone(left); });
    if (!gone) {
        ::kill(static_cast<pid_t>(left), SIGKILL);
    }
    EXPECT_TRUE(gone) << "the program's background process outlived the run";
}

// In the setsid cases the shell waits until field 6 of the left process's stat, its session,
// equals its own id, so the process has left the group before its id is printed and the run ends.
// The last case also puts it in a user namespace of its own.
INSTANTIATE_TEST_SUITE_P(
    CommandRunner,
    CommandRunnerLeft,
    ::testing::Values(
        LeftCase{"AfterItExits", "sleep 600 & echo $!", std::nullopt},
        LeftCase{"WhenItIsEnded", "sleep 600 & echo $!; exec sleep 600", pastItsStart},
        // In a session of its own, out of the program's process group once it is there.
        LeftCase{"InItsOwnSessionAfterItExits",
                 "setsid sleep 600 & left=$!; "
                 "until [ \"$(cut -d' ' -f6 /proc/$left/stat)\" = $left ]; do sleep 0.01; done; "
                 "echo $left",
                 std::nullopt,
                 true},
        LeftCase{"InItsOwnSessionWhenItIsEnded",
                 "setsid sleep 600 & left=$!; "
                 "until [ \"$(cut -d' ' -f6 /proc/$left/stat)\" = $left ]; do sleep 0.01; done; "
                 "echo $left; exec sleep 600",
                 pastItsStart,
                 true},
        // And in a user namespace of the user's own making, unlike a container's first process.
        LeftCase{"InAUserNamespaceOfItsOwn",
                 "unshare --user setsid sleep 600 & left=$!; "
                 "until [ \"$(cut -d' ' -f6 /proc/$left/stat)\" = $left ]; do sleep 0.01; done; "
                 "echo $left",
                 std::nullopt,
                 true}),
    testing::CaseName());

// This process adopts no orphans while it lives (a run as a user makes it a subreaper), so that
// what a run leaves goes to the system, as it does from the application.
class AdoptingNoOrphans
{
public:
    // Saves the current subreaper flag and clears it.
    AdoptingNoOrphans()
    {
        ::prctl(PR_GET_CHILD_SUBREAPER, &m_was, 0, 0, 0);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    // Puts the saved flag back.
    ~AdoptingNoOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, m_was, 0, 0, 0); }
    AdoptingNoOrphans(const AdoptingNoOrphans &) = delete;
    AdoptingNoOrphans &operator=(const AdoptingNoOrphans &) = delete;

private:
    int m_was = 0;
};

// Longer than runSync waits: a run that reports at all saw the program end.
constexpr std::chrono::milliseconds pastTheWait = 10 * testing::generousDeadline;

// The program a detached run started, by the process id it wrote to `file`, once it did.
std::optional<qint64> writtenProcess(const QString &file)
{
    // Polls until the file's first line parses to a positive process id; if the poll gives up, the
    // result stays empty and the caller's assertion reports it.
    std::optional<qint64> program;
    (void)testing::pollUntil([&file, &program] {
        QFile written(file);
        bool parsed = false;
        const qint64 id = written.open(QIODevice::ReadOnly)
                              ? written.readLine().trimmed().toLongLong(&parsed)
                              : 0;
        if (parsed && id > 0) {
            // Stored only when parsing succeeded, since a file still being written may hold no
            // number yet.
            program = id;
        }
        return program.has_value();
    });
    return program;
}

// How a detached program started: "$1" is a file it writes its process id to first.
struct DetachedCase
{
    const char *name;
    // Shell text run after the program has written its process id.
    const char *then;
    // How long the run waits for the program to end before reporting it as still running.
    std::chrono::milliseconds grace;
    std::optional<qint32> status;
    std::optional<QString> errorMessage;
    // Only a program still running when the grace ends is reported by its process id.
    bool leftRunning = false;

    friend void PrintTo(const DetachedCase &c, std::ostream *out) { *out << c.name; }
};

class CommandRunnerDetached : public ::testing::TestWithParam<DetachedCase>
{};

TEST_P(CommandRunnerDetached, ReportsAnEarlyEndAndLeavesTheProgramRunning)
{
    const DetachedCase &c = GetParam();
    const testing::TemporaryFolder folder;
    const QString idFile = folder.filePath(QStringLiteral("id"));
    // Keeps this process from adopting the program, which would make the waitid check below see a
    // child.
    const AdoptingNoOrphans adoptingNone;
    CommandOptions options;
    options.detachedGrace = c.grace;
    // "sh" becomes $0 and the id file $1 of the shell text.
    const QStringList arguments{QStringLiteral("-c"),
                                QStringLiteral("echo $$ > \"$1\"; ") + QString::fromUtf8(c.then),
                                QStringLiteral("sh"),
                                idFile};
    auto runner = std::make_unique<CommandRunner>();
    const CommandResult result = testing::runSync(runner->run(shell, arguments, options));
    // The runner is destroyed before the checks, so the program must outlive its runner.
    runner.reset();
    const std::optional<qint64> program = writtenProcess(idFile);
    ASSERT_TRUE(program.has_value()) << "the program did not run";
    // Kills the program whatever the checks find, so no sleep 600 is left behind.
    const auto ending = qScopeGuard([&program] { ::kill(static_cast<pid_t>(*program), SIGKILL); });

    EXPECT_EQ(result.terminationStatus, c.status);
    EXPECT_EQ(result.errorMessage, c.errorMessage);
    EXPECT_TRUE(result.output.isEmpty());
    // A program still running is not a success, though no error message is given.
    EXPECT_EQ(result.succeeded(), c.status == 0);
    if (!c.leftRunning) {
        EXPECT_FALSE(result.detachedProcessId);
        return;
    }
    EXPECT_EQ(result.detachedProcessId, program);
    EXPECT_EQ(result.failureDescription(),
              QStringLiteral("The command was still running when its grace ended."));
    // In a session of its own, and no child of this process's, which neither waits for it nor
    // ends it: it runs on after the run and its runner.
    EXPECT_EQ(::getsid(static_cast<pid_t>(*program)), static_cast<pid_t>(*program));
    siginfo_t info{};
    // WNOWAIT only looks and WNOHANG does not block; ECHILD shows the program is no child of this
    // process.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(*program), &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(testing::processGone(*program)) << "the program was ended";
}

// The three early ends finish within a grace longer than runSync waits, so their status or signal
// is reported. StaysRunning's 200 ms grace ends the wait while sleep 600 goes on.
INSTANTIATE_TEST_SUITE_P(
    CommandRunner,
    CommandRunnerDetached,
    ::testing::Values(
        DetachedCase{"EndsWellAtOnce", "exit 0", pastTheWait, 0, std::nullopt},
        DetachedCase{"FailsAtOnce", "exit 4", pastTheWait, 4, std::nullopt},
        DetachedCase{"IsKilledAtOnce",
                     "kill -KILL $$",
                     pastTheWait,
                     std::nullopt,
                     QStringLiteral("The command was ended by signal 9.")},
        // As a browser does that opened a window: the grace ends the wait, not the program.
        DetachedCase{"StaysRunning", "exec sleep 600", 200ms, std::nullopt, std::nullopt, true}),
    testing::CaseName());

TEST(CommandRunner, AStopEndsOnlyTheWaitForADetachedProgram)
{
    const testing::TemporaryFolder folder;
    const QString idFile = folder.filePath(QStringLiteral("id"));
    const AdoptingNoOrphans adoptingNone;
    std::stop_source stopping;
    CommandOptions options;
    options.detachedGrace = pastTheWait;
    options.stop = stopping.get_token();
    // Stopped once the program runs.
    QTimer watch;
    // Every 10 ms, the stop is requested once the id file holds something, that is, once the
    // program runs.
    QObject::connect(&watch, &QTimer::timeout, [&idFile, &stopping] {
        if (QFileInfo(idFile).size() > 0) {
            stopping.request_stop();
        }
    });
    watch.start(10ms);
    const QStringList arguments{
        QStringLiteral("-c"), QStringLiteral("echo $$ > \"$1\"; exec sleep 600"), shell, idFile};
    const CommandResult result = testing::runSync(CommandRunner().run(shell, arguments, options));
    const std::optional<qint64> program = writtenProcess(idFile);
    ASSERT_TRUE(program.has_value());
    const auto ending = qScopeGuard([&program] { ::kill(static_cast<pid_t>(*program), SIGKILL); });
    // The run reports being stopped, yet the program it left is still running.
    EXPECT_EQ(result.errorMessage, QStringLiteral("The command was stopped."));
    EXPECT_FALSE(testing::processGone(*program)) << "the stop ended the program";
}

// The soft and hard values of each limit the first process (PID 1) has, by resource.
std::map<int, rlimit> firstProcessLimits()
{
    // Each resource checked, with the label /proc/1/limits gives its row.
    const std::pair<int, QByteArray> names[] = {
        {RLIMIT_CORE, "Max core file size"},
        {RLIMIT_NOFILE, "Max open files"},
        {RLIMIT_MEMLOCK, "Max locked memory"},
        {RLIMIT_STACK, "Max stack size"},
        {RLIMIT_NPROC, "Max processes"},
        {RLIMIT_SIGPENDING, "Max pending signals"},
        {RLIMIT_MSGQUEUE, "Max msgqueue size"},
    };
    QFile file(QStringLiteral("/proc/1/limits"));
    std::map<int, rlimit> limits;
    if (!file.open(QIODevice::ReadOnly)) {
        return limits;
    }
    // "unlimited" is RLIM_INFINITY; any other text is read as a number.
    const auto value = [](const QByteArray &text) {
        return text == "unlimited" ? RLIM_INFINITY : rlim_t{text.toULongLong()};
    };
    for (const QByteArray &line : file.readAll().split('\n')) {
        for (const auto &[resource, name] : names) {
            // The label plus a space keeps one label from matching a longer one that starts the
            // same way.
            if (line.startsWith(name + ' ')) {
                // After the label, the row holds the soft value, the hard value and possibly a
                // unit; a missing field gives empty text, which reads as 0.
                const QList<QByteArray> values = line.mid(name.size()).simplified().split(' ');
                limits[resource] = rlimit{value(values.value(0)), value(values.value(1))};
            }
        }
    }
    return limits;
}

// A limit as Python's resource module prints it.
QString limitText(rlim_t value)
{
    return value == RLIM_INFINITY ? QStringLiteral("-1") : QString::number(value);
}

// A program run as a user starts with the system's limits, those of the first process, not this
// process's (which a service may have had raised), and never above this process's.
TEST(CommandRunner, AProgramRunAsAUserStartsWithTheSystemsLimits)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "raising limits needs root";
    }
    struct Limit
    {
        int resource = 0;
        // This process's above the first process's (where it may raise its own), else below.
        bool raised = false;
    };
    // Six limits are raised above the first process's and the message-queue limit is lowered below
    // it, so the program is shown both never above this process's and never above the system's.
    const Limit limits[] = {
        {RLIMIT_CORE, true},
        {RLIMIT_NOFILE, true},
        {RLIMIT_MEMLOCK, true},
        {RLIMIT_STACK, true},
        {RLIMIT_NPROC, true},
        {RLIMIT_SIGPENDING, true},
        {RLIMIT_MSGQUEUE, false},
    };
    const std::map<int, rlimit> system = firstProcessLimits();
    // This process's own, put back whatever happens.
    std::vector<std::pair<int, rlimit>> before;
    // Puts back every limit recorded in before, even when an assertion returns early.
    const auto restore = qScopeGuard([&before] {
        for (const auto &[resource, limit] : before) {
            ::setrlimit(resource, &limit);
        }
    });
    // The script prints each given resource's soft and hard limit on a line of its own.
    QStringList arguments{
        QStringLiteral("-c"),
        QStringLiteral("import resource, sys\n"
                       "for n in sys.argv[1:]: print(*resource.getrlimit(int(n)))")};
    QStringList expected;
    for (const Limit &limit : limits) {
        ASSERT_EQ(system.count(limit.resource), 1U) << limit.resource;
        const rlimit first = system.at(limit.resource);
        rlimit current{};
        ASSERT_EQ(::getrlimit(limit.resource, &current), 0);
        before.emplace_back(limit.resource, current);
        const auto above
            = [](rlim_t value) { return value == RLIM_INFINITY ? RLIM_INFINITY : value + 16; };
        const rlimit own = limit.raised ? rlimit{above(first.rlim_cur), above(first.rlim_max)}
                                        : rlimit{first.rlim_cur / 2, first.rlim_cur / 2};
        // Raising a hard limit takes CAP_SYS_RESOURCE, which a container may withhold: then
        // this process's stays as it is.
        if (::setrlimit(limit.resource, &own) != 0) {
            ASSERT_TRUE(limit.raised && errno == EPERM) << limit.resource;
        }
        rlimit now{};
        ASSERT_EQ(::getrlimit(limit.resource, &now), 0);
        // The program gets the lower of the two hard values and the lowest soft value capped by
        // that hard one: with 1024 and 4096 for the first process and 1040 and 4112 here, it
        // expects "1024 4096"; in the lowered example above, "409600 409600".
        const rlim_t hard = std::min(first.rlim_max, now.rlim_max);
        const rlim_t soft = std::min({first.rlim_cur, now.rlim_cur, hard});
        arguments.append(QString::number(limit.resource));
        expected.append(limitText(soft) + u' ' + limitText(hard));
    }
    CommandOptions options;
    options.asUser = someoneElse();
    CommandRunner runner;
    const CommandResult result
        = testing::runSync(runner.run(QStringLiteral("/usr/bin/python3"), arguments, options));
    ASSERT_TRUE(result.succeeded()) << result.failureDescription().toStdString();
    EXPECT_EQ(result.output.split(u'\n'), expected);
}

// Until exec, a program run as a user is a copy of this process: no process of the user's may
// attach to it, even where the system lets them attach to programs that changed their ids.
// strace holds it at exec (the second exec of its process, after the launcher's own) until it
// has been seen there.
TEST(CommandRunner, AProgramRunAsAUserIsOutOfTheUsersReachUntilExec)
{
    // Changing users needs root, so other users skip.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing users needs root";
    }
    if (!testing::straceWorks()) {
        GTEST_SKIP() << "needs strace, which holds the program at exec";
    }
    const QString dumpable = QStringLiteral("/proc/sys/fs/suid_dumpable");
    QFile setting(dumpable);
    // Needs a writable setting, which a container may not give.
    if (!setting.open(QIODevice::ReadWrite)) {
        GTEST_SKIP() << "fs.suid_dumpable cannot be changed here";
    }
    // The old value is read before any write so the guard can put it back.
    const QByteArray before = setting.readAll();
    const auto restore = qScopeGuard([&setting, &before] {
        setting.seek(0);
        setting.write(before);
        setting.flush();
    });
    // A value is written at the start of the file, or not at all.
    ASSERT_TRUE(setting.seek(0));
    // 1 is the setting under which the system lets processes attach to programs that changed their
    // ids.
    ASSERT_EQ(setting.write("1"), 1);
    ASSERT_TRUE(setting.flush());
    QFile check(dumpable);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    // A second handle rereads the setting to show the write took effect.
    ASSERT_EQ(check.readAll().trimmed(), QByteArray("1"));

    // The hold in microseconds, the unit strace's delay takes.
    const auto hold = std::chrono::microseconds(testing::generousDeadline).count();
    QProcess strace;
    // strace follows every fork of this process, traces only execve and delays the entry of the
    // second one each process makes by the hold.
    strace.start(QStringLiteral("strace"),
                 {QStringLiteral("-f"),
                  QStringLiteral("-qq"),
                  QStringLiteral("-o"),
                  QStringLiteral("/dev/null"),
                  QStringLiteral("-e"),
                  QStringLiteral("trace=execve"),
                  QStringLiteral("-e"),
                  QStringLiteral("inject=execve:delay_enter=%1:when=2").arg(hold),
                  QStringLiteral("-p"),
                  QString::number(::getpid())});
    // This process is traced once its TracerPid is no longer 0.
    const auto traced = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        return status.open(QIODevice::ReadOnly) && !status.readAll().contains("TracerPid:\t0\n");
    };
    // The run must not start before strace is attached, or its exec would not be held.
    EXPECT_TRUE(testing::pollUntil(traced));

    // The owner of the program's files under /proc, root's while nobody else may attach, seen
    // while it is held at exec as the user; strace, which detaches when it ends, then lets go.
    const CommandOptions::AsUser user = someoneElse();
    const auto tracer = static_cast<pid_t>(strace.processId());
    std::atomic<bool> running = true;
    std::optional<uid_t> owner;
    // Looks through /proc for a child of this process whose real user is the user's and that sits
    // in execve, records who owns its /proc files, then ends strace so the exec goes on.
    std::thread watcher([&running, &owner, &user, tracer] {
        const QByteArray parent = "PPid:\t" + QByteArray::number(::getpid()) + '\n';
        // The real user id is the first field after "Uid:".
        const QByteArray asUser = "Uid:\t" + QByteArray::number(user.userId) + '\t';
        // The syscall file starts with the number of the call a process is blocked in.
        const QByteArray atExec = QByteArray::number(SYS_execve) + ' ';
        while (running && !owner) {
            for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                const QString process = QStringLiteral("/proc/") + entry;
                QFile status(process + QStringLiteral("/status"));
                if (!status.open(QIODevice::ReadOnly)) {
                    continue;
                }
                const QByteArray text = status.readAll();
                if (!text.contains(parent) || !text.contains(asUser)) {
                    continue;
                }
                QFile call(process + QStringLiteral("/syscall"));
                if (call.open(QIODevice::ReadOnly) && call.readAll().startsWith(atExec)) {
                    struct stat info
                    {};
                    if (::stat(QFile::encodeName(status.fileName()).constData(), &info) == 0) {
                        owner = info.st_uid;
                        ::kill(tracer, SIGTERM);
                    }
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    CommandOptions options;
    options.asUser = user;
    // Silent while it is held, and held for as long as it takes to be seen.
    options.asUser->idleLimit = 2 * testing::generousDeadline;
    CommandRunner runner;
    const CommandResult result
        = testing::runSync(runner.run(QStringLiteral("/usr/bin/python3"),
                                      {QStringLiteral("-c"), QStringLiteral("pass")},
                                      options),
                           2 * testing::generousDeadline);
    // Tells the watcher to stop before joining it, in case the program was never seen.
    running = false;
    watcher.join();
    // strace may already have ended by the watcher's SIGTERM; otherwise it ends here.
    strace.terminate();
    strace.waitForFinished(int(testing::generousDeadline.count()));
    EXPECT_TRUE(result.succeeded()) << result.failureDescription().toStdString();
    ASSERT_TRUE(owner) << "the program was not seen at exec";
    // Files owned by root show that the user could not attach, even held at exec with the user's
    // ids.
    EXPECT_EQ(*owner, 0U) << "the user could attach to the program before exec";
}

// This process's children that are stopped (state T), by process id.
std::vector<pid_t> stoppedChildren()
{
    // The parent's row, newline included so one id is not a prefix of another.
    const QByteArray parent = "PPid:\t" + QByteArray::number(::getpid()) + '\n';
    std::vector<pid_t> stopped;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/") + entry + QStringLiteral("/status"));
        if (status.open(QIODevice::ReadOnly)) {
            const QByteArray text = status.readAll();
            // Stopped means the State row begins with T.
            if (text.contains(parent) && text.contains("\nState:\tT")) {
                stopped.push_back(static_cast<pid_t>(entry.toInt()));
            }
        }
    }
    return stopped;
}

// Starting a program as a user leaves this process as it was: a program that a process of the
// user's stops right after its change of ids holds none of this process's threads, the event
// loop goes on and sees it stopped, and a stop of the run ends it with nothing left; the
// dumpable flag, the signal actions and the signal mask stay this process's own.
TEST(CommandRunner, AProgramTheUserStopsHoldsNothingOfThisProcesss)
{
    struct Signals
    {
        // Each signal's action as the kernel stores it, read raw into four words.
        std::vector<std::array<unsigned long, 4>> actions;
        // The blocked mask as one 64-bit word.
        std::uint64_t mask = 0;
        bool operator==(const Signals &) const = default;
    };
    // Raw system calls read every signal from 1 to NSIG - 1 as the kernel holds it, so any change
    // to an action or the mask shows in the comparison.
    const auto signalsNow = [] {
        Signals now;
        for (int signal = 1; signal < NSIG; ++signal) {
            std::array<unsigned long, 4> action{};
            ::syscall(SYS_rt_sigaction, signal, nullptr, action.data(), sizeof now.mask);
            now.actions.push_back(action);
        }
        ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &now.mask, sizeof now.mask);
        return now;
    };
    // With this variable set, the program is stopped right after its change of ids, as the heading
    // describes.
    const testing::ScopedVariable stopping("TAVOLEN_TEST_STOP_AFTER_CHANGE_OF_IDS", "1");
    const CommandOptions::AsUser user = someoneElse();
    // Should the thread be held, the program is let go after a while so that the test ends.
    std::atomic<bool> ticked = false;
    std::atomic<bool> ended = false;
    // If no tick has seen the stopped program within the generous deadline, every stopped child is
    // continued, so the run ends and the test fails rather than hangs.
    std::thread rescue([&ticked, &ended] {
        const QDeadlineTimer letGo(testing::generousDeadline);
        while (!letGo.hasExpired() && !ticked && !ended) {
            std::this_thread::sleep_for(50ms);
        }
        if (!ticked) {
            for (const pid_t held : stoppedChildren()) {
                ::kill(held, SIGCONT);
            }
        }
    });
    // Taken once the thread runs: the C library sets a signal of its own for threads.
    EXPECT_EQ(::prctl(PR_SET_DUMPABLE, 1), 0);
    const Signals before = signalsNow();
    std::optional<pid_t> stopped;
    std::stop_source ending;
    QTimer tick;
    tick.setInterval(100ms);
    // Every 100 ms the event loop looks for a stopped child; the first one found is recorded and
    // the run is stopped.
    QObject::connect(&tick, &QTimer::timeout, [&ticked, &stopped, &ending] {
        const std::vector<pid_t> children = stoppedChildren();
        if (!children.empty()) {
            stopped = children.front();
            ticked = true;
            ending.request_stop();
        }
    });
    tick.start();
    CommandOptions options;
    options.asUser = user;
    options.stop = ending.get_token();
    CommandRunner runner;
    // The program itself would exit at once; only the stop after the change of ids keeps it from
    // doing so.
    const CommandResult result = testing::runSync(runner.run(shell, script("exit 0"), options));
    tick.stop();
    ended = true;
    // The rescue thread is joined before the checks, so it never outlives the flags it reads.
    rescue.join();

    EXPECT_TRUE(ticked) << "the event loop was held while the program was stopped";
    EXPECT_EQ(result.errorMessage, QStringLiteral("The command was stopped."));
    // The dumpable flag set before the run is still set after it.
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
    EXPECT_TRUE(signalsNow() == before) << "the signal actions or the mask changed";
    ASSERT_TRUE(stopped.has_value());
    // The stopped program must be gone after the stop, not left stopped.
    EXPECT_TRUE(testing::pollUntil([&stopped] { return testing::processGone(*stopped); }))
        << "the stopped program outlived its run";
}

TEST(CommandRunner, RunsOverlap)
{
    // The first command ends only once the second has run.
    const testing::TemporaryFolder folder;
    CommandRunner runner;
    CommandOptions limited;
    // The deadline bounds the first command's loop should the two runs not overlap.
    limited.deadline = testing::generousDeadline;
    limited.currentDirectoryPath = folder.path();
    // The first run is started before the second, yet waits for a file the second one writes; the
    // second is awaited first, and the outputs come back in that order.
    auto both = [](CommandRunner &shared, CommandOptions options) -> QCoro::Task<QStringList> {
        QCoro::Task<CommandResult> first = shared.run(
            shell, script("while [ ! -e second-ran ]; do sleep 0.01; done; echo first"), options);
        QCoro::Task<CommandResult> second
            = shared.run(shell, script("touch second-ran; echo second"), options);
        const CommandResult secondResult = co_await std::move(second);
        const CommandResult firstResult = co_await std::move(first);
        co_return QStringList{secondResult.output, firstResult.output};
    };
    EXPECT_EQ(testing::runSync(both(runner, limited)),
              (QStringList{QStringLiteral("second"), QStringLiteral("first")}));
}

TEST(CommandRunner, OthersRunWhileADetachedProgramIsWatched)
{
    // The detached program ends only once the other command has run: its grace holds nothing up.
    const testing::TemporaryFolder folder;
    CommandRunner runner;
    CommandOptions inFolder;
    inFolder.currentDirectoryPath = folder.path();
    CommandOptions detached = inFolder;
    // The detached run's grace outlasts runSync's wait, so it is reported only once the program
    // exits.
    detached.detachedGrace = pastTheWait;
    const AdoptingNoOrphans adoptingNone;
    // The detached program exits with 3 only after the other run has touched the file, so its
    // grace must not hold the other run up.
    auto both = [](CommandRunner &shared,
                   CommandOptions first,
                   CommandOptions second) -> QCoro::Task<QList<std::optional<qint32>>> {
        QCoro::Task<CommandResult> waiting = shared.run(
            shell, script("while [ ! -e other-ran ]; do sleep 0.01; done; exit 3"), first);
        QCoro::Task<CommandResult> other = shared.run(shell, script("touch other-ran"), second);
        const CommandResult otherResult = co_await std::move(other);
        const CommandResult waitingResult = co_await std::move(waiting);
        co_return QList<std::optional<qint32>>{otherResult.terminationStatus,
                                               waitingResult.terminationStatus};
    };
    // The other run succeeds and the detached one reports its own exit code, 3.
    EXPECT_EQ(testing::runSync(both(runner, detached, inFolder)),
              (QList<std::optional<qint32>>{0, 3}));
}

TEST(CommandRunner, CLocaleEnvironmentKeepsTheRestOfThisProcesssEnvironment)
{
    // LC_ALL is set to C, and the rest, such as PATH, is this process's environment.
    const QMap<QString, QString> environment = environmentInCLocale();
    EXPECT_EQ(environment.value(QStringLiteral("LC_ALL")), QStringLiteral("C"));
    EXPECT_EQ(environment.value(QStringLiteral("PATH")), qEnvironmentVariable("PATH"));
}

TEST(CommandRunner, FindsProgramsInPathAndTheSystemFolders)
{
    // A name with a slash in it is returned as given, whether or not it exists.
    EXPECT_EQ(findProgram(QStringLiteral("/any/path")), QStringLiteral("/any/path"));
    EXPECT_EQ(findProgram(QStringLiteral("./relative")), QStringLiteral("./relative"));
    // A name found nowhere gives the empty text.
    EXPECT_TRUE(findProgram(QStringLiteral("no-such-program-here")).isEmpty());
    const QByteArray path = qgetenv("PATH");
    // With PATH pointing nowhere, only the system sbin folders can supply a program.
    qputenv("PATH", "/nonexistent");
    const QString mke2fs = findProgram(QStringLiteral("mke2fs"));
    const QString sh = findProgram(QStringLiteral("sh"));
    // PATH is put back before the checks, so a failed one cannot leave it changed.
    qputenv("PATH", path);
    EXPECT_TRUE(mke2fs.endsWith(QStringLiteral("sbin/mke2fs"))) << mke2fs.toStdString();
    // sh lives outside the sbin folders, so it is not found without PATH.
    EXPECT_TRUE(sh.isEmpty()) << "sh is not in the sbin folders";
}

} // namespace

} // namespace tavolen::core
