#include "core/CommandRunner.h"

#include "core/Error.h"

#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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
    if (kept == 0) {
        return true;
    }
    struct statvfs space
    {};
    return ::fstatvfs(descriptor, &space) == 0
           && quint64{space.f_bavail} * space.f_frsize >= kept + bytes;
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

// Ends the child between fork and exec with `what` on its standard error. Only calls that are
// safe after a fork.
[[noreturn]] void failInChild(const char *what)
{
    const int reason = errno;
    const char *text = ::strerrorname_np(reason);
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, what, std::strlen(what));
    if (text != nullptr) {
        ignored = ::write(STDERR_FILENO, ": ", 2);
        ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    }
    ignored = ::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
}

// In the child between fork and exec: becomes `user` and `group` with nothing of root's
// privileges, starts in "/", lets no descriptor above standard error through exec, and dies
// with `parent`. Raw system calls: the child has one thread and must not take glibc's locks.
void becomeUser(quint32 user, quint32 group, pid_t parent)
{
    // Room for more than one write between two reads of this process's (the default of 64 KiB
    // holds a few); a pipe that cannot grow works all the same.
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipeCapacity);
    if (::geteuid() == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0) {
            failInChild("setgroups");
        }
        for (unsigned long capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0;
             ++capability) {
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
                failInChild("dropping the bounding set");
            }
        }
    }
    if (::syscall(SYS_setresgid, group, group, group) != 0) {
        failInChild("setresgid");
    }
    if (::syscall(SYS_setresuid, user, user, user) != 0) {
        failInChild("setresuid");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0
        || ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0
        || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        failInChild("dropping privileges");
    }
    // Set after the change of ids, which clears it; a parent that died before is seen here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        failInChild("PR_SET_PDEATHSIG");
    }
    if (::getppid() != parent) {
        ::_exit(127);
    }
    if (::chdir("/") != 0) {
        failInChild("chdir");
    }
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11: each descriptor the limit allows.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            failInChild("getrlimit");
        }
        for (rlim_t descriptor = 3; descriptor < limit.rlim_cur; ++descriptor) {
            ::fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
        }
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

    QProcess process;
    // The file that was checked, never a namesake found in PATH.
    process.setProgram(QFileInfo(executablePath).absoluteFilePath());
    process.setArguments(arguments);
    if (options.environment) {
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
        const quint32 user = options.asUser->userId;
        const quint32 group = options.asUser->groupId;
        const pid_t parent = ::getpid();
        process.setChildProcessModifier([user, group, parent] { becomeUser(user, group, parent); });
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

    // A program that fails to start never emits finished(): await whichever comes first.
    const auto ended = std::make_shared<QPromise<void>>();
    QFuture<void> endedFuture = ended->future();
    ended->start();
    QObject::connect(&process, &QProcess::finished, &process, [ended] { ended->finish(); });
    QObject::connect(
        &process, &QProcess::errorOccurred, &process, [ended](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                ended->finish();
            }
        });
    const auto timedOut = std::make_shared<bool>(false);
    QTimer limit;
    limit.setSingleShot(true);
    if (options.deadline) {
        QObject::connect(&limit, &QTimer::timeout, &process, [&process, timedOut] {
            *timedOut = true;
            process.kill();
        });
    }

    // A program of another user's is read as it writes, with bounds, never into QProcess's
    // unbounded buffers; the first reason it was ended is the one reported.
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
    QTimer idle;
    idle.setSingleShot(true);
    const auto end = [&process, reading](QString reason) {
        if (!reading->ended) {
            reading->ended = std::move(reason);
            process.kill();
        }
    };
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

    process.start(writesInput ? QIODevice::ReadWrite : QIODevice::ReadOnly);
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
    limit.stop();
    idle.stop();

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
        if (reading->ended && !*timedOut) {
            result.errorMessage = reading->ended;
            co_return result;
        }
    } else if (!options.outputDescriptor) {
        result.output = decodedOutput(process.readAllStandardOutput());
    }
    if (options.separateErrorOutput && !options.asUser) {
        result.errorOutput = decodedOutput(process.readAllStandardError());
    }
    if (*timedOut) {
        result.errorMessage = QStringLiteral("The command did not finish within %1 seconds.")
                                  .arg(secondsText(*options.deadline));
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
