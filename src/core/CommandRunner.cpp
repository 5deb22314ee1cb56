#include "core/CommandRunner.h"

#include "core/Error.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/FreeSpace.h"
#include "core/OwnMountNamespace.h"
#include "core/TimerWake.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/nsfs.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr int pipeCapacity = 1 << 20;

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

// The search path of a program run as a user.
constexpr const char *userPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The child between fork and exec shares this process's memory: QProcess starts a program as
// vfork does, on a stack of 4 KiB inside its own frame, just above the variable that receives
// the child's descriptor. What runs there takes little of that stack, whatever the build: system
// calls themselves, never libc's wrappers (a sanitizer's interceptors run before them), nothing
// instrumented, and no symbol bound lazily (the programs link with -z now).
__attribute__((no_sanitize("address", "undefined"))) void writeInChild(const char *text)
{
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    ::syscall(SYS_write, STDERR_FILENO, text, length);
}

// Ends the child between fork and exec with `what` on its standard error.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void failInChild(const char *what)
{
    const int reason = errno;
    const char *text = ::strerrorname_np(reason);
    writeInChild(what);
    if (text != nullptr) {
        writeInChild(": ");
        writeInChild(text);
    }
    writeInChild("\n");
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// One resource limit a program run as a user starts with.
struct StartingLimit
{
    int resource = 0;
    rlimit limit{};
};

using StartingLimits = std::array<StartingLimit, RLIM_NLIMITS>;

// The names /proc/PID/limits gives the limits, in the kernel's order of resources.
constexpr std::array<const char *, RLIM_NLIMITS> limitNames{
    "Max cpu time",
    "Max file size",
    "Max data size",
    "Max stack size",
    "Max core file size",
    "Max resident set",
    "Max processes",
    "Max open files",
    "Max locked memory",
    "Max address space",
    "Max file locks",
    "Max pending signals",
    "Max msgqueue size",
    "Max nice priority",
    "Max realtime priority",
    "Max realtime timeout",
};

// The system's defaults: the limits of the first process (PID 1), as /proc/1/limits gives them,
// for each limit it names.
std::array<std::optional<rlimit>, RLIM_NLIMITS> firstProcessLimits()
{
    std::array<std::optional<rlimit>, RLIM_NLIMITS> limits{};
    QFile file(QStringLiteral("/proc/1/limits"));
    if (!file.open(QIODevice::ReadOnly)) {
        return limits;
    }
    const auto value = [](const QByteArray &text) -> std::optional<rlim_t> {
        if (text == "unlimited") {
            return RLIM_INFINITY;
        }
        bool parsed = false;
        const qulonglong number = text.toULongLong(&parsed);
        return parsed ? std::optional<rlim_t>(rlim_t{number}) : std::nullopt;
    };
    constexpr qint64 limitsFileBound = 8192;
    for (const QByteArray &line : file.read(limitsFileBound).split('\n')) {
        for (std::size_t resource = 0; resource < limitNames.size(); ++resource) {
            const QByteArray name(limitNames.at(resource));
            if (!line.startsWith(name + ' ')) {
                continue;
            }
            const QList<QByteArray> fields = line.mid(name.size()).simplified().split(' ');
            const std::optional<rlim_t> soft = value(fields.value(0));
            const std::optional<rlim_t> hard = value(fields.value(1));
            if (soft && hard) {
                limits.at(resource) = rlimit{*soft, *hard};
            }
        }
    }
    return limits;
}

// The limits the kernel gives the first process, for where /proc/1/limits cannot be read: those
// a service is commonly given raised (open files, locked memory, core dumps, real-time
// priority); the others are unlimited there, or the kernel's own (processes, pending signals).
constexpr rlim_t mebibyteLimit = rlim_t{1024} * 1024;
constexpr std::array<StartingLimit, 7> kernelLimits{{
    {RLIMIT_CORE, {0, RLIM_INFINITY}},
    {RLIMIT_STACK, {8 * mebibyteLimit, RLIM_INFINITY}},
    {RLIMIT_NOFILE, {1024, 4096}},
    {RLIMIT_MEMLOCK, {8 * mebibyteLimit, 8 * mebibyteLimit}},
    {RLIMIT_MSGQUEUE, {819200, 819200}},
    {RLIMIT_NICE, {0, 0}},
    {RLIMIT_RTPRIO, {0, 0}},
}};

// Every limit as the first process has it (or the kernel gives it), never above this process's
// own.
StartingLimits startingLimits()
{
    std::array<std::optional<rlimit>, RLIM_NLIMITS> system = firstProcessLimits();
    if (std::none_of(system.cbegin(), system.cend(), [](const auto &limit) { return limit; })) {
        for (const StartingLimit &kernel : kernelLimits) {
            system.at(static_cast<std::size_t>(kernel.resource)) = kernel.limit;
        }
    }
    StartingLimits limits{};
    for (std::size_t resource = 0; resource < limits.size(); ++resource) {
        StartingLimit &starting = limits.at(resource);
        starting.resource = static_cast<int>(resource);
        if (::getrlimit(starting.resource, &starting.limit) != 0) {
            starting.limit = {RLIM_INFINITY, RLIM_INFINITY};
        }
        if (const std::optional<rlimit> &systemLimit = system.at(resource)) {
            starting.limit.rlim_max = std::min(starting.limit.rlim_max, systemLimit->rlim_max);
            starting.limit.rlim_cur = std::min(starting.limit.rlim_cur, systemLimit->rlim_cur);
        }
        starting.limit.rlim_cur = std::min(starting.limit.rlim_cur, starting.limit.rlim_max);
    }
    return limits;
}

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

// What the child of a run as a user needs, gathered before the fork.
struct UserProcess
{
    quint32 user = 0;
    quint32 group = 0;
    // This process, whose end ends the run.
    pid_t service = 0;
    // The mount namespace to join; -1: stay.
    int mountNamespace = -1;
    StartingLimits limits{};
};

// In the child between fork and exec: the nice value 0, the default I/O priority (class none,
// which follows the nice value) and an OOM score adjustment of 0. Raising them is anyone's;
// lowering them takes root, which a process that is not root goes without.
__attribute__((no_sanitize("address", "undefined"))) void resetPriorities()
{
    const bool privileged = ::syscall(SYS_geteuid) == 0;
    if (::syscall(SYS_setpriority, PRIO_PROCESS, 0, 0) != 0 && privileged) {
        failInChild("setting the nice value");
    }
    constexpr int ioprioWhoProcess = 1;
    constexpr int ioprioClassNone = 0;
    if (::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioprioClassNone) != 0 && privileged) {
        failInChild("setting the I/O priority");
    }
    const long score
        = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    const bool scored = score >= 0 && ::syscall(SYS_write, score, "0", 1) == 1;
    if (score >= 0) {
        ::syscall(SYS_close, score);
    }
    if (!scored && privileged) {
        failInChild("setting the OOM score adjustment");
    }
}

// In the child between fork and exec: goes to the host's mount namespace and a session and
// session keyring of its own, becomes the user with nothing of root's privileges and no longer
// dumpable (their programs could otherwise attach to this copy of root's memory and
// descriptors until exec), starts in "/", lets no descriptor above standard error through exec,
// dies with the parent and starts with the system's default limits, signals, umask and
// priorities. System calls only, as above: the child has one thread and must not take glibc's
// locks.
__attribute__((no_sanitize("address", "undefined"))) void becomeUser(const UserProcess &process)
{
    // Room for more than one write between two reads of this process's (the default of 64 KiB
    // holds a few); a pipe that cannot grow works all the same.
    ::syscall(SYS_fcntl, STDOUT_FILENO, F_SETPIPE_SZ, pipeCapacity);
    // Before the privileges go: joining a namespace takes them.
    if (process.mountNamespace >= 0
        && ::syscall(SYS_setns, process.mountNamespace, CLONE_NEWNS) != 0) {
        failInChild("joining the host's mount namespace");
    }
    // A group of its own, which the run kills when it ends.
    if (::syscall(SYS_setsid) < 0) {
        failInChild("setsid");
    }
    // The system's defaults, not this process's: a service started with umask 077 or at nice 5
    // would pass them on. Lowering the nice value and the OOM score takes the privileges that
    // go below.
    ::syscall(SYS_umask, 022);
    resetPriorities();
    if (::syscall(SYS_geteuid) == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0) {
            failInChild("setgroups");
        }
        for (unsigned long capability = 0;
             ::syscall(SYS_prctl, PR_CAPBSET_READ, capability, 0, 0, 0) >= 0;
             ++capability) {
            if (::syscall(SYS_prctl, PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
                failInChild("dropping the bounding set");
            }
        }
    }
    // The change of ids makes the process dumpable when fs.suid_dumpable says so; capabilities
    // kept across it keep the user's processes off it until it is not.
    if (::syscall(SYS_prctl, PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        failInChild("PR_SET_KEEPCAPS");
    }
    if (::syscall(SYS_setresgid, process.group, process.group, process.group) != 0) {
        failInChild("setresgid");
    }
    if (::syscall(SYS_setresuid, process.user, process.user, process.user) != 0) {
        failInChild("setresuid");
    }
    if (::syscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        failInChild("PR_SET_DUMPABLE");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0
        || ::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0
        || ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        failInChild("dropping privileges");
    }
    // A new session keyring, the user's: root's stays out of reach. A kernel without keys has
    // none to leave.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
        failInChild("joining a session keyring of its own");
    }
    // Set after the change of ids, which clears it; a parent that died before is seen here.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        failInChild("PR_SET_PDEATHSIG");
    }
    if (::syscall(SYS_getppid) != process.service) {
        ::syscall(SYS_exit_group, 127);
    }
    if (::syscall(SYS_chdir, "/") != 0) {
        failInChild("chdir");
    }
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11: each descriptor the limit allows.
        rlimit limit{};
        if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) {
            failInChild("getrlimit");
        }
        for (rlim_t descriptor = 3; descriptor < limit.rlim_cur; ++descriptor) {
            ::syscall(SYS_fcntl, static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
        }
    }
    // Last: only lowered, which needs no privilege, and after the loop above, which the limit
    // of open files bounds.
    for (const StartingLimit &starting : process.limits) {
        if (::syscall(SYS_prlimit64, 0, starting.resource, &starting.limit, nullptr) != 0) {
            failInChild("setting the limits");
        }
    }
    // Every signal as the kernel gives it (exec keeps what is ignored, and the mask), none
    // blocked. SIGKILL and SIGSTOP cannot be changed. The kernel's sigaction, all zero, is
    // SIG_DFL with no flags and an empty mask.
    const std::array<unsigned long, 4> byDefault{};
    const std::uint64_t noSignals = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::syscall(SYS_rt_sigaction, signal, byDefault.data(), nullptr, sizeof noSignals);
    }
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals) != 0) {
        failInChild("unblocking signals");
    }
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
    const QString stoppedMessage = QStringLiteral("The command was stopped.");
    if (options.stop.stop_requested()) {
        result.errorMessage = stoppedMessage;
        co_return result;
    }

    QProcess process;
    // The file that was checked, never a namesake found in PATH.
    process.setProgram(QFileInfo(executablePath).absoluteFilePath());
    process.setArguments(arguments);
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
        UserProcess child;
        child.user = options.asUser->userId;
        child.group = options.asUser->groupId;
        child.service = ::getpid();
        child.mountNamespace = hostMountNamespace();
        child.limits = startingLimits();
        process.setChildProcessModifier([child] { becomeUser(child); });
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
