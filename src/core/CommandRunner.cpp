#include "core/CommandRunner.h"

#include "core/Error.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/FreeSpace.h"
#include "core/OwnMountNamespace.h"
#include "core/TimerWake.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavolen::core {

namespace {

// The bytes as UTF-8 text, trimmed; empty when they are not valid UTF-8 (nothing is replaced).
QString decodedOutput(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return {};
    }
    return text.trimmed();
}

QString secondsText(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0);
}

// Appends `bytes` to `tail`, keeping its last keptOutputBytes; records that the start was cut.
void keepTail(QByteArray &tail, bool &cut, const QByteArray &bytes)
{
    tail.append(bytes);
    if (tail.size() > keptOutputBytes) {
        tail.remove(0, tail.size() - keptOutputBytes);
        cut = true;
    }
}

// Whether the file system of `descriptor` keeps `kept` bytes free, as a user other than root may
// use them, once `bytes` more are written there.
bool leavesFree(int descriptor, quint64 bytes, quint64 kept)
{
    return kept == 0 || FreeSpace::leaves(descriptor, bytes, kept);
}

// The kept end of an output as text: a character cut in two at its start is left out.
QString decodedTail(const QByteArray &tail, bool cut)
{
    if (!cut) {
        return decodedOutput(tail);
    }
    qsizetype start = 0;
    while (start < tail.size() && (static_cast<unsigned char>(tail.at(start)) & 0xC0) == 0x80) {
        ++start;
    }
    const QString text = decodedOutput(tail.mid(start));
    return text.isEmpty() ? text : QStringLiteral("…") + text;
}

// Writes all of `bytes` to `descriptor`; errno tells why when it fails.
bool writeAll(int descriptor, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// How long a run waits for what was killed of its program's group to end, when that comes to
// this process.
constexpr int groupCollectionAttempts = 100;
constexpr std::chrono::milliseconds groupCollectionInterval{10};

// Collects the ends of the processes of `group` that are this process's children: those a
// program left when this process is a subreaper (as the service is, for its containers). True
// when none is left (ECHILD), or none can be waited for.
bool collectGroup(pid_t group)
{
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (info.si_pid == 0) {
            return false;
        }
    }
}

// Set in the environment of a test's process, every program run as a user stops itself right
// after its change of ids, as a process of the user's may stop it there.
constexpr const char *stopAfterChangeOfIdsVariable = "TAVOLEN_TEST_STOP_AFTER_CHANGE_OF_IDS";

// The program that starts a program as a user: tavolen-run-as-user beside this process's own.
QString userLauncherProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tavolen-run-as-user");
}

// The search path of a program run as a user.
constexpr const char *userPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The programs of the runs as a user that have not ended: children of this process's, as the
// user, that are no leftovers. Held while a run starts its program and while one ends what is
// left.
struct RunningPrograms
{
    std::mutex mutex;
    std::set<pid_t> processes;
};

RunningPrograms &runningPrograms()
{
    static RunningPrograms programs;
    return programs;
}

// The value of a field of /proc/PID/status ("PPid", "NSpid": every value, tab-separated);
// empty when there is none.
QByteArray statusField(const QByteArray &status, const QByteArray &name)
{
    const QByteArray start = name + ":\t";
    const qsizetype at = status.startsWith(start) ? 0 : status.indexOf('\n' + start);
    if (at < 0) {
        return {};
    }
    const qsizetype from = at + (at == 0 ? 0 : 1) + start.size();
    const qsizetype end = status.indexOf('\n', from);
    return status.mid(from, end < 0 ? -1 : end - from);
}

// Whether `process` runs in this process's user namespace or in one that `user` made (as any
// program of theirs may): not in a container's, which root made.
bool inUsersNamespace(pid_t process, uid_t user)
{
    const FileDescriptor theirs(
        ::open(QFile::encodeName(QStringLiteral("/proc/%1/ns/user").arg(process)).constData(),
               O_RDONLY | O_CLOEXEC));
    struct stat theirsStatus
    {};
    struct stat ours
    {};
    if (!theirs.valid() || ::fstat(theirs.get(), &theirsStatus) != 0
        || ::stat("/proc/self/ns/user", &ours) != 0) {
        return false;
    }
    if (theirsStatus.st_dev == ours.st_dev && theirsStatus.st_ino == ours.st_ino) {
        return true;
    }
    uid_t owner = 0;
    return ::ioctl(theirs.get(), NS_GET_OWNER_UID, &owner) == 0 && owner == user;
}

// Kills and collects each process of `user` that came to this process, as subreaper, from a
// program run as the user: one that left the program's process group (a session of its own)
// and outlived its parent. A container's first process runs as the user too and comes to this
// process the same way, but in a user namespace and a process namespace that root made: it is
// left to whoever waits for it. `killed` holds what an earlier round killed. True when none is
// left.
bool endLeftBehind(uid_t user, std::set<pid_t> &killed)
{
    // This process's own children are no user's leftovers.
    if (user == ::geteuid()) {
        return true;
    }
    const std::lock_guard lock(runningPrograms().mutex);
    constexpr qint64 statusBound = 16384;
    const auto statusOf = [](const QString &process) {
        QFile file(QStringLiteral("/proc/") + process + QStringLiteral("/status"));
        return file.open(QIODevice::ReadOnly) ? file.read(statusBound) : QByteArray();
    };
    const QByteArray self = QByteArray::number(::getpid());
    const QByteArray owner = QByteArray::number(user);
    const qsizetype ownDepth = statusField(statusOf(QStringLiteral("self")), "NSpid").count('\t');
    bool none = true;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numbered = false;
        const pid_t process = entry.toInt(&numbered);
        if (!numbered || runningPrograms().processes.count(process) > 0) {
            continue;
        }
        const QByteArray status = statusOf(entry);
        // A child of this process's stays its until collected: the number names no other.
        if (statusField(status, "PPid") != self
            || statusField(status, "Uid").split('\t').value(0) != owner) {
            continue;
        }
        if (statusField(status, "State").startsWith('Z')) {
            // Its namespaces are gone: one of this process's namespace of processes, or one
            // killed here, is no container's first process.
            if (killed.count(process) > 0 || statusField(status, "NSpid").count('\t') == ownDepth) {
                siginfo_t info{};
                ::waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG);
                killed.erase(process);
                none = false;
            }
            continue;
        }
        if (inUsersNamespace(process, user)) {
            ::kill(process, SIGKILL);
            killed.insert(process);
            none = false;
        }
    }
    return none;
}

QString stopMessage()
{
    return QStringLiteral("The command was stopped.");
}

// What the processes of a detached start report to the run, each record in one write (far below
// PIPE_BUF, so never mixed with another).
struct DetachedReport
{
    enum class Kind : qint32 {
        // The program could not be started: value is the errno.
        NotStarted,
        LeftRunning,
        Exited,
        Killed,
    };
    Kind kind = Kind::NotStarted;
    // The errno, the exit status or the signal.
    qint32 value = 0;
    qint64 processId = 0;
};

// A detached start, prepared before the fork: the processes it makes call only what is safe after
// a fork of a threaded process, and allocate nothing.
struct DetachedLaunch
{
    std::vector<QByteArray> texts;
    std::vector<char *> arguments;
    std::vector<char *> environment;
    char **environmentPointers = nullptr;
    QByteArray folder;
    int nullDevice = -1;
    int report = -1;
    int graceMilliseconds = 0;
};

void writeReport(int descriptor, const DetachedReport &report)
{
    while (::write(descriptor, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

// Runs the program in the process made for it, in a session of its own, with the null device as
// standard input, output and error, every signal's default action, none blocked, and no other
// descriptor of this process's.
[[noreturn]] void executeDetached(const DetachedLaunch &launch)
{
    ::setsid();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault
    {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &byDefault, nullptr);
    }
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ::dup2(launch.nullDevice, standard);
    }
    // The report's descriptor stays open until exec, for its failure.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    DetachedReport failure;
    if (launch.folder.isEmpty() || ::chdir(launch.folder.constData()) == 0) {
        ::execve(launch.arguments.front(), launch.arguments.data(), launch.environmentPointers);
    }
    failure.value = errno;
    writeReport(launch.report, failure);
    ::_exit(127);
}

// Milliseconds from `start` to now on the monotonic clock.
long long millisecondsSince(const timespec &start)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
}

// Waits until the child `program` ends or `milliseconds` pass.
void awaitEndFor(pid_t program, int milliseconds)
{
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    if (handle < 0) {
        return;
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const long long passed = millisecondsSince(start);
        pollfd watched{handle, POLLIN, 0};
        if (passed >= milliseconds
            || ::poll(&watched, 1, static_cast<int>(milliseconds - passed)) >= 0
            || errno != EINTR) {
            break;
        }
    }
    ::close(handle);
}

// The go-between of a detached start: forks the program, watches it for the grace, reports and
// ends, which leaves the program to the system.
[[noreturn]] void watchDetached(const DetachedLaunch &launch)
{
    const pid_t program = ::_Fork();
    if (program == 0) {
        executeDetached(launch);
    }
    DetachedReport report;
    if (program < 0) {
        report.value = errno;
    } else {
        report.kind = DetachedReport::Kind::LeftRunning;
        report.processId = program;
        awaitEndFor(program, launch.graceMilliseconds);
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG) == 0
            && info.si_pid == program) {
            report.kind = info.si_code == CLD_EXITED ? DetachedReport::Kind::Exited
                                                     : DetachedReport::Kind::Killed;
            report.value = info.si_status;
        }
    }
    writeReport(launch.report, report);
    ::_exit(0);
}

// Waits until the process of `handle` (its pidfd) has ended, or a stop is asked for.
QCoro::Task<void> awaitEnd(int handle, std::stop_token stop)
{
    TimerWake wake;
    QSocketNotifier ending(handle, QSocketNotifier::Read);
    QObject::connect(&ending, &QSocketNotifier::activated, &wake.timer(), [&wake, &ending] {
        ending.setEnabled(false);
        wake.timer().start(0);
    });
    const auto stopNow = [&wake] { wake.stop(); };
    const std::stop_callback onStop(stop, stopNow);
    const TimerWake::Awaiter woken = wake.awaiter();
    co_await woken;
}

bool hasEnded(int handle)
{
    pollfd watched{handle, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

// Fills in how a detached program started from what its processes reported: a failure to start
// first, else the go-between's report.
void readDetachedReports(CommandResult &result, int descriptor)
{
    std::optional<DetachedReport> reported;
    DetachedReport report;
    while (::read(descriptor, &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
        if (!reported || reported->kind != DetachedReport::Kind::NotStarted) {
            reported = report;
        }
    }
    if (!reported) {
        result.errorMessage = QStringLiteral("The start of the command was not reported.");
        return;
    }
    switch (reported->kind) {
    case DetachedReport::Kind::NotStarted:
        result.errorMessage
            = QStringLiteral("The command could not be started: ") + systemReason(reported->value);
        break;
    case DetachedReport::Kind::LeftRunning:
        result.detachedProcessId = reported->processId;
        break;
    case DetachedReport::Kind::Exited:
        result.terminationStatus = reported->value;
        break;
    case DetachedReport::Kind::Killed:
        result.errorMessage
            = QStringLiteral("The command was ended by signal %1.").arg(reported->value);
        break;
    }
}

// A run with CommandOptions::detachedGrace: the program is the grandchild of this process's,
// through a go-between that watches it for the grace and reports on a pipe.
QCoro::Task<CommandResult> runDetached(CommandResult result, CommandOptions options)
{
    DetachedLaunch launch;
    launch.texts.push_back(QFile::encodeName(QFileInfo(result.executablePath).absoluteFilePath()));
    for (const QString &argument : std::as_const(result.arguments)) {
        launch.texts.push_back(QFile::encodeName(argument));
    }
    const std::size_t argumentCount = launch.texts.size();
    if (options.environment) {
        for (auto variable = options.environment->cbegin(); variable != options.environment->cend();
             ++variable) {
            launch.texts.push_back((variable.key() + u'=' + variable.value()).toLocal8Bit());
        }
    }
    for (std::size_t index = 0; index < launch.texts.size(); ++index) {
        (index < argumentCount ? launch.arguments : launch.environment)
            .push_back(launch.texts[index].data());
    }
    launch.arguments.push_back(nullptr);
    launch.environment.push_back(nullptr);
    launch.environmentPointers = options.environment ? launch.environment.data() : environ;
    if (options.currentDirectoryPath) {
        launch.folder = QFile::encodeName(*options.currentDirectoryPath);
    }
    launch.graceMilliseconds
        = static_cast<int>(std::clamp<qint64>(options.detachedGrace->count(), 0, qint64{INT_MAX}));

    const FileDescriptor nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
    std::array<int, 2> ends{-1, -1};
    if (!nullDevice.valid() || ::pipe2(ends.data(), O_CLOEXEC) != 0) {
        result.errorMessage
            = QStringLiteral("The command could not be started: ") + systemReason(errno);
        co_return result;
    }
    const FileDescriptor reading(ends[0]);
    FileDescriptor writing(ends[1]);
    ::fcntl(reading.get(), F_SETFL, O_NONBLOCK);
    launch.nullDevice = nullDevice.get();
    launch.report = writing.get();
    const pid_t goBetween = ::fork();
    if (goBetween == 0) {
        watchDetached(launch);
    }
    const int forkFailure = errno;
    writing.close();
    if (goBetween < 0) {
        result.errorMessage
            = QStringLiteral("The command could not be started: ") + systemReason(forkFailure);
        co_return result;
    }

    // The go-between is this process's child until collected: its number names nothing else.
    const FileDescriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, goBetween, 0)));
    const int handleFailure = errno;
    if (handle.valid()) {
        co_await awaitEnd(handle.get(), options.stop);
        if (!hasEnded(handle.get())) {
            // Stopped: the wait ends, never the program.
            result.errorMessage = stopMessage();
            ::kill(goBetween, SIGKILL);
            const std::stop_token never;
            co_await awaitEnd(handle.get(), never);
        }
    } else {
        result.errorMessage = QStringLiteral("The start of the command could not be followed: ")
                              + systemReason(handleFailure);
        ::kill(goBetween, SIGKILL);
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(goBetween), &info, WEXITED) != 0 && errno == EINTR) {
    }
    if (!result.errorMessage) {
        readDetachedReports(result, reading.get());
    }
    co_return result;
}

} // namespace

QCoro::Task<CommandResult>
CommandRunner::run(QString executablePath, QStringList arguments, CommandOptions options)
{
    CommandResult result;
    result.executablePath = executablePath;
    result.arguments = arguments;
    if (!isExecutableFile(executablePath)) {
        result.errorMessage = QStringLiteral("The executable was not found or is not executable: ")
                              + executablePath;
        co_return result;
    }
    const QString stoppedMessage = stopMessage();
    if (options.stop.stop_requested()) {
        result.errorMessage = stoppedMessage;
        co_return result;
    }
    if (options.detachedGrace && !options.asUser) {
        CommandResult detached = co_await runDetached(std::move(result), std::move(options));
        co_return detached;
    }

    QProcess process;
    // The file that was checked, never a namesake found in PATH.
    const QString program = QFileInfo(executablePath).absoluteFilePath();
    // A program run as a user starts through the launcher, a process of its own that drops to
    // the user: no thread of this process's waits on a process the user may stop.
    FileDescriptor passedNamespace;
    if (options.asUser) {
        const QString launcher = userLauncherProgram();
        if (!isExecutableFile(launcher)) {
            result.errorMessage
                = QStringLiteral("The program that starts programs as a user was not found or "
                                 "is not executable: ")
                  + launcher;
            co_return result;
        }
        QStringList launch;
        if (hostMountNamespace() >= 0) {
            // Open across the exec only while the launcher starts, which closes it once joined.
            passedNamespace = FileDescriptor(::fcntl(hostMountNamespace(), F_DUPFD, 3));
            if (!passedNamespace.valid()) {
                result.errorMessage = QStringLiteral("The host's mount namespace could not be "
                                                     "passed on: ")
                                      + systemReason(errno);
                co_return result;
            }
            launch << QStringLiteral("--mount-namespace") << QString::number(passedNamespace.get());
        }
        if (qEnvironmentVariableIsSet(stopAfterChangeOfIdsVariable)) {
            launch << QStringLiteral("--stop-after-change-of-ids");
        }
        launch << QString::number(::getpid()) << QString::number(options.asUser->userId)
               << QString::number(options.asUser->groupId) << program << arguments;
        process.setProgram(launcher);
        process.setArguments(launch);
    } else {
        process.setProgram(program);
        process.setArguments(arguments);
    }
    if (options.asUser) {
        // Nothing of this process's: a proxy's credentials, say, would be the user's to read.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QString::fromLatin1(userPath));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        environment.insert(QStringLiteral("HOME"),
                           homeFolderOf(options.asUser->userId).value_or(QStringLiteral("/")));
        process.setProcessEnvironment(environment);
    } else if (options.environment) {
        // An empty environment object starts the program with nothing inherited.
        QProcessEnvironment environment;
        for (auto variable = options.environment->cbegin(); variable != options.environment->cend();
             ++variable) {
            environment.insert(variable.key(), variable.value());
        }
        process.setProcessEnvironment(environment);
    }
    if (options.currentDirectoryPath && !options.asUser) {
        process.setWorkingDirectory(*options.currentDirectoryPath);
    }
    const bool writesInput = !options.standardInput.isEmpty();
    if (!writesInput) {
        process.setStandardInputFile(QProcess::nullDevice());
    }
    if (options.asUser) {
        // Standard output and standard error stay apart, each read with its bound.
    } else if (options.outputDescriptor) {
        const int descriptor = *options.outputDescriptor;
        const bool errorsToo = !options.separateErrorOutput;
        process.setStandardOutputFile(QProcess::nullDevice());
        if (errorsToo) {
            process.setStandardErrorFile(QProcess::nullDevice());
        }
        process.setChildProcessModifier([descriptor, errorsToo] {
            ::dup2(descriptor, STDOUT_FILENO);
            if (errorsToo) {
                ::dup2(descriptor, STDERR_FILENO);
            }
        });
    } else if (!options.separateErrorOutput) {
        process.setProcessChannelMode(QProcess::MergedChannels);
    }

    // A program run as a user leads a process group of its own, which goes when the run ends,
    // with every process of the user's it left that comes to this process, as subreaper.
    const bool ownGroup = options.asUser.has_value();
    const auto leader = std::make_shared<qint64>(0);
    if (ownGroup) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }

    // A program that fails to start never emits finished(): await whichever comes first.
    const auto ended = std::make_shared<QPromise<void>>();
    QFuture<void> endedFuture = ended->future();
    ended->start();
    QObject::connect(&process, &QProcess::finished, &process, [ended, ownGroup, leader] {
        // At once, while the number is still the group's: it names nothing else while any of
        // the group is left, and is given out again only once the kernel's numbers come round.
        if (ownGroup && *leader > 0) {
            ::kill(-static_cast<pid_t>(*leader), SIGKILL);
        }
        ended->finish();
    });
    QObject::connect(
        &process, &QProcess::errorOccurred, &process, [ended](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                ended->finish();
            }
        });

    // A program of another user's is read as it writes, with bounds, never into QProcess's
    // unbounded buffers. The first reason a run was ended is the one reported.
    struct Reading
    {
        std::optional<QString> ended;
        quint64 copied = 0;
        QByteArray output;
        QByteArray errorOutput;
        bool outputCut = false;
        bool errorOutputCut = false;
    };
    const auto reading = std::make_shared<Reading>();
    QTimer limit;
    limit.setSingleShot(true);
    QTimer idle;
    idle.setSingleShot(true);
    QObject::connect(&process, &QProcess::finished, &limit, [&limit, &idle] {
        limit.stop();
        idle.stop();
    });
    const auto end = [&process, reading, ownGroup](QString reason) {
        if (!reading->ended) {
            reading->ended = std::move(reason);
            const qint64 pid = process.processId();
            process.kill();
            if (ownGroup && pid > 0) {
                ::kill(-static_cast<pid_t>(pid), SIGKILL);
            }
        }
    };
    if (options.deadline) {
        const std::chrono::milliseconds deadline = *options.deadline;
        QObject::connect(&limit, &QTimer::timeout, &process, [end, deadline] {
            end(QStringLiteral("The command did not finish within %1 seconds.")
                    .arg(secondsText(deadline)));
        });
    }
    // A stop asked for on this thread ends the run at once; one on another fires a timer of this
    // one's, through its event loop.
    const auto endRunning = [&process, end, stoppedMessage] {
        if (process.state() != QProcess::NotRunning) {
            end(stoppedMessage);
        }
    };
    QTimer stopping;
    stopping.setSingleShot(true);
    QObject::connect(&stopping, &QTimer::timeout, &process, endRunning);
    const auto stopNow = [&stopping, endRunning] {
        if (QThread::currentThread() == stopping.thread()) {
            endRunning();
        } else {
            QMetaObject::invokeMethod(&stopping, "start", Qt::QueuedConnection, Q_ARG(int, 0));
        }
    };
    std::optional<std::stop_callback<decltype(stopNow)>> onStop;
    const auto readOutput = [&process, &idle, reading, end, &options] {
        const QByteArray bytes = process.readAllStandardOutput();
        if (reading->ended || bytes.isEmpty()) {
            return;
        }
        idle.start();
        if (!options.outputDescriptor) {
            keepTail(reading->output, reading->outputCut, bytes);
            return;
        }
        const quint64 bound = options.asUser->outputLimit;
        if (reading->copied + quint64(bytes.size()) > bound) {
            end(QStringLiteral("The command wrote more than %1 bytes.").arg(bound));
            return;
        }
        if (!leavesFree(
                *options.outputDescriptor, quint64(bytes.size()), options.asUser->outputKeptFree)) {
            end(QStringLiteral("Less than %1 MiB would stay free where its output is kept.")
                    .arg(options.asUser->outputKeptFree / (quint64{1024} * 1024)));
            return;
        }
        if (!writeAll(*options.outputDescriptor, bytes)) {
            end(QStringLiteral("Its output could not be kept: %1").arg(systemReason(errno)));
            return;
        }
        reading->copied += quint64(bytes.size());
    };
    const auto readErrorOutput = [&process, &idle, reading] {
        const QByteArray bytes = process.readAllStandardError();
        if (bytes.isEmpty()) {
            return;
        }
        idle.start();
        keepTail(reading->errorOutput, reading->errorOutputCut, bytes);
    };
    if (options.asUser) {
        idle.setInterval(options.asUser->idleLimit);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, readOutput);
        QObject::connect(&process, &QProcess::readyReadStandardError, &process, readErrorOutput);
        const std::chrono::milliseconds idleLimit = options.asUser->idleLimit;
        QObject::connect(&idle, &QTimer::timeout, &process, [end, idleLimit] {
            end(QStringLiteral("The command wrote nothing for %1 seconds.")
                    .arg(secondsText(idleLimit)));
        });
    }

    if (ownGroup) {
        // Known as running before another run's end looks for what is left.
        const std::lock_guard lock(runningPrograms().mutex);
        process.start(writesInput ? QIODevice::ReadWrite : QIODevice::ReadOnly);
        *leader = process.processId();
        if (*leader > 0) {
            runningPrograms().processes.insert(static_cast<pid_t>(*leader));
        }
    } else {
        process.start(writesInput ? QIODevice::ReadWrite : QIODevice::ReadOnly);
    }
    passedNamespace.close();
    onStop.emplace(options.stop, stopNow);
    if (writesInput && process.state() != QProcess::NotRunning) {
        process.write(options.standardInput);
        process.closeWriteChannel();
    }
    if (options.deadline) {
        limit.start(*options.deadline);
    }
    if (options.asUser) {
        idle.start();
    }
    co_await endedFuture;
    onStop.reset();
    limit.stop();
    idle.stop();

    if (ownGroup && *leader > 0) {
        {
            const std::lock_guard lock(runningPrograms().mutex);
            runningPrograms().processes.erase(static_cast<pid_t>(*leader));
        }
        const auto group = static_cast<pid_t>(*leader);
        const uid_t user = options.asUser->userId;
        std::set<pid_t> killed;
        for (int attempt = 0; !(collectGroup(group) && endLeftBehind(user, killed))
                              && attempt < groupCollectionAttempts;
             ++attempt) {
            TimerWake wake;
            wake.timer().start(groupCollectionInterval);
            const TimerWake::Awaiter woken = wake.awaiter();
            co_await woken;
        }
    }
    if (process.error() == QProcess::FailedToStart) {
        result.errorMessage = process.errorString();
        co_return result;
    }
    if (options.asUser) {
        // What came with the end.
        readOutput();
        readErrorOutput();
        if (!options.outputDescriptor) {
            result.output = decodedTail(reading->output, reading->outputCut);
        }
        result.errorOutput = decodedTail(reading->errorOutput, reading->errorOutputCut);
    } else {
        if (!options.outputDescriptor) {
            result.output = decodedOutput(process.readAllStandardOutput());
        }
        if (options.separateErrorOutput) {
            result.errorOutput = decodedOutput(process.readAllStandardError());
        }
    }
    if (reading->ended) {
        result.errorMessage = reading->ended;
    } else if (process.exitStatus() != QProcess::NormalExit) {
        // On a crash QProcess reports the signal as the exit code.
        result.errorMessage
            = QStringLiteral("The command was ended by signal %1.").arg(process.exitCode());
    } else {
        result.terminationStatus = process.exitCode();
    }
    co_return result;
}

} // namespace tavolen::core
