#include "core/UserProgramStart.h"

#include "core/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

namespace tavolen::core {

namespace {

// Ends the process with `what` and the name of errno's value on standard error.
[[noreturn]] void fail(const char *what)
{
    const char *reason = ::strerrorname_np(errno);
    std::fprintf(stderr, "%s: %s\n", what, reason != nullptr ? reason : "unknown error");
    std::_Exit(127);
}

// One resource limit the program starts with.
struct StartingLimit
{
    int resource = 0;
    rlimit limit{};
};

using StartingLimits = std::array<StartingLimit, RLIM_NLIMITS>;
using SystemLimits = std::array<std::optional<rlimit>, RLIM_NLIMITS>;

// The names /proc/PID/limits gives the limits, in the kernel's order of resources.
constexpr std::array<std::string_view, RLIM_NLIMITS> limitNames{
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

// One value of /proc/PID/limits: a number or "unlimited".
std::optional<rlim_t> limitValue(std::string_view text)
{
    if (text == "unlimited") {
        return RLIM_INFINITY;
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return rlim_t{std::strtoull(std::string(text).c_str(), nullptr, 10)};
}

// The system's defaults: the limits of the first process (PID 1), as /proc/1/limits gives them,
// for each limit it names.
SystemLimits firstProcessLimits()
{
    SystemLimits limits{};
    const FileDescriptor file(::open("/proc/1/limits", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return limits;
    }
    constexpr std::size_t limitsFileBound = 8192;
    std::string text(limitsFileBound, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t read = ::read(file.get(), text.data() + length, text.size() - length);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            break;
        }
        length += static_cast<std::size_t>(read);
    }
    text.resize(length);
    const auto nextField = [](std::string_view &rest) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::string_view field = rest.substr(0, rest.find(' '));
        rest.remove_prefix(field.size());
        return field;
    };
    std::string_view lines(text);
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        for (std::size_t resource = 0; resource < limitNames.size(); ++resource) {
            const std::string_view name = limitNames.at(resource);
            if (line.size() <= name.size() || line.substr(0, name.size()) != name
                || line.at(name.size()) != ' ') {
                continue;
            }
            std::string_view rest = line.substr(name.size());
            const std::optional<rlim_t> soft = limitValue(nextField(rest));
            const std::optional<rlim_t> hard = limitValue(nextField(rest));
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
    SystemLimits system = firstProcessLimits();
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

// The nice value 0, the default I/O priority (class none, which follows the nice value) and an
// OOM score adjustment of 0. Raising them is anyone's; lowering them takes root, which a process
// that is not root goes without.
void resetPriorities()
{
    const bool privileged = ::geteuid() == 0;
    if (::setpriority(PRIO_PROCESS, 0, 0) != 0 && privileged) {
        fail("setting the nice value");
    }
    constexpr int ioprioWhoProcess = 1;
    constexpr int ioprioClassNone = 0;
    if (::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioprioClassNone) != 0 && privileged) {
        fail("setting the I/O priority");
    }
    const FileDescriptor score(::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
    const bool scored = score.valid() && ::write(score.get(), "0", 1) == 1;
    if (!scored && privileged) {
        fail("setting the OOM score adjustment");
    }
}

} // namespace

void startAsUser(const UserProgramStart &start, char *const arguments[])
{
    // Room for more than one write between two reads of the runner's (the default of 64 KiB
    // holds a few); a pipe that cannot grow works all the same.
    constexpr int pipeCapacity = 1 << 20;
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipeCapacity);
    // Before the privileges go: joining a namespace takes them.
    if (start.mountNamespace >= 0) {
        if (::setns(start.mountNamespace, CLONE_NEWNS) != 0) {
            fail("joining the host's mount namespace");
        }
        ::close(start.mountNamespace);
    }
    // A group of its own, which the runner kills when the run ends.
    if (::setsid() < 0) {
        fail("setsid");
    }
    // The system's defaults, not the parent's: a service started with umask 077 or at nice 5
    // would pass them on. Lowering the nice value and the OOM score takes the privileges that
    // go below.
    ::umask(022);
    resetPriorities();
    // Read while this process may still read its parent's limits as its own.
    const StartingLimits limits = startingLimits();
    if (::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0) {
            fail("setgroups");
        }
        for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability) >= 0; ++capability) {
            if (::prctl(PR_CAPBSET_DROP, capability) != 0) {
                fail("dropping the bounding set");
            }
        }
    }
    // The change of ids makes the process dumpable when fs.suid_dumpable says so; capabilities
    // kept across it keep the user's processes off it until it is not.
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0) {
        fail("PR_SET_KEEPCAPS");
    }
    if (::setresgid(start.group, start.group, start.group) != 0) {
        fail("setresgid");
    }
    if (::setresuid(start.user, start.user, start.user) != 0) {
        fail("setresuid");
    }
    if (start.stopAfterChangeOfIds) {
        ::kill(::getpid(), SIGSTOP);
    }
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
        fail("PR_SET_DUMPABLE");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0
        || ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0
        || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fail("dropping privileges");
    }
    // A new session keyring, the user's: root's stays out of reach. A kernel without keys has
    // none to leave.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
        fail("joining a session keyring of its own");
    }
    // Set after the change of ids, which clears it; a parent that died before is seen here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail("PR_SET_PDEATHSIG");
    }
    if (::getppid() != start.parent) {
        std::_Exit(127);
    }
    if (::chdir("/") != 0) {
        fail("chdir");
    }
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11: each descriptor the limit allows.
        rlimit open{};
        if (::getrlimit(RLIMIT_NOFILE, &open) != 0) {
            fail("getrlimit");
        }
        for (rlim_t descriptor = 3; descriptor < open.rlim_cur; ++descriptor) {
            ::fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
        }
    }
    // Last: only lowered, which needs no privilege, and after the loop above, which the limit
    // of open files bounds.
    for (const StartingLimit &starting : limits) {
        if (::setrlimit(starting.resource, &starting.limit) != 0) {
            fail("setting the limits");
        }
    }
    // Every signal as the kernel gives it (exec keeps what is ignored, and the mask), none
    // blocked; through the kernel's own calls, which the C library's leave some signals out of.
    // SIGKILL and SIGSTOP cannot be changed. The kernel's sigaction, all zero, is SIG_DFL with
    // no flags and an empty mask.
    const std::array<unsigned long, 4> byDefault{};
    const std::uint64_t noSignals = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::syscall(SYS_rt_sigaction, signal, byDefault.data(), nullptr, sizeof noSignals);
    }
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals) != 0) {
        fail("unblocking signals");
    }
    ::execve(arguments[0], arguments, environ);
    fail(arguments[0]);
}

} // namespace tavolen::core
