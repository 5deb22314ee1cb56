#include "platform/linux/DetachedProcessJobControl.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/Json.h"
#include "core/JsonCoding.h"
#include "servicelink/RuntimeServiceDevelopmentJob.h"

#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavolen::platform {

using servicelink::JobControlResult;

namespace {

// The process a job runs in, as bootstrap recorded it. The start time (clock ticks after boot)
// tells the process from a later one that got the same id.
struct JobProcess
{
    qint64 pid = 0;
    quint64 startTime = 0;
    // The executable's path with links resolved, as the kernel reports it.
    QString program;

    [[nodiscard]] core::JsonValue toJson() const
    {
        return core::JsonObjectBuilder()
            .add(QStringLiteral("pid"), pid)
            .add(QStringLiteral("startTime"), startTime)
            .add(QStringLiteral("program"), program)
            .build();
    }

    [[nodiscard]] static JobProcess fromJson(const core::JsonDecoder &decoder)
    {
        const core::JsonObjectReader object = decoder.object();
        return JobProcess{
            object.required(QStringLiteral("pid"), &core::JsonDecoder::int64),
            object.required(QStringLiteral("startTime"), &core::JsonDecoder::uint64),
            object.required(QStringLiteral("program"), &core::JsonDecoder::string),
        };
    }
};

QString procPath(qint64 pid, const char *entry)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

// The start time of a live process; nothing for a process that is gone or a zombie.
std::optional<quint64> startTimeOf(qint64 pid)
{
    QFile file(procPath(pid, "stat"));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray stat = file.readAll();
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so split after the last
    // ')'.
    const qsizetype commEnd = stat.lastIndexOf(')');
    if (commEnd < 0) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = stat.mid(commEnd + 1).simplified().split(' ');
    // fields[0] is the state, fields[19] the start time.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") {
        return std::nullopt;
    }
    bool ok = false;
    const quint64 startTime = fields[19].toULongLong(&ok);
    return ok ? std::optional<quint64>(startTime) : std::nullopt;
}

QString executableOf(qint64 pid)
{
    char target[4096];
    const ssize_t length
        = ::readlink(QFile::encodeName(procPath(pid, "exe")).constData(), target, sizeof target);
    if (length <= 0 || std::size_t(length) >= sizeof target) {
        return {};
    }
    return QFile::decodeName(QByteArray(target, length));
}

// The recorded process is alive and runs the recorded executable, or the file that was at its
// path when it started.
bool isRunning(const JobProcess &process)
{
    if (startTimeOf(process.pid) != process.startTime) {
        return false;
    }
    const QString executable = executableOf(process.pid);
    return executable == process.program
           || executable == process.program + QStringLiteral(" (deleted)");
}

QString recordPath(const QString &stateFolder, const QString &label)
{
    return stateFolder + QLatin1Char('/') + label + QStringLiteral(".process");
}

std::optional<JobProcess> readRecord(const QString &path)
{
    try {
        return core::decodeJson(
            core::readFile(path), core::JsonStyle::StoredFile, &JobProcess::fromJson);
    } catch (const core::Error &) {
        return std::nullopt;
    }
}

QString domainOf(uint userID)
{
    return QStringLiteral("user/%1").arg(userID);
}

// The label of a target in this user's domain; nothing for any other target.
std::optional<QString> labelOf(const QString &target, uint userID)
{
    const QString prefix = domainOf(userID) + QLatin1Char('/');
    if (!target.startsWith(prefix)) {
        return std::nullopt;
    }
    QString label = target.mid(prefix.size());
    if (label.isEmpty() || label.contains(QLatin1Char('/')) || label.startsWith(QLatin1Char('.'))) {
        return std::nullopt;
    }
    return label;
}

JobControlResult unknownTarget(const QString &target)
{
    return {1, QStringLiteral("Unknown target %1.").arg(target)};
}

JobControlResult notFound(const QString &label, uint userID)
{
    return {113,
            QStringLiteral("Could not find service \"%1\" in domain for user %2")
                .arg(label)
                .arg(userID)};
}

// Sends a signal through a process file descriptor, so that it reaches the verified process
// even if it ends and its id is reused meanwhile.
bool sendSignal(int pidfd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 || errno == ESRCH;
}

// Debian 12's <sys/pidfd.h> declares its functions without C linkage: call the kernel directly.
int openProcess(qint64 pid)
{
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
}

QCoro::Task<bool> waitUntilEnded(JobProcess process,
                                 std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds pollInterval)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (isRunning(process)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        co_await QCoro::sleepFor(pollInterval);
    }
    co_return true;
}

// Ends a running process: SIGTERM, the wait, then SIGKILL and another wait.
QCoro::Task<JobControlResult> endProcess(JobProcess process,
                                         std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds pollInterval)
{
    const core::FileDescriptor pidfd(openProcess(process.pid));
    if (!pidfd.valid()) {
        // Gone before it could be opened.
        co_return JobControlResult{0, {}};
    }
    // The descriptor may have caught a newer process with the same id: check it again.
    if (!isRunning(process)) {
        co_return JobControlResult{0, {}};
    }
    bool ended = sendSignal(pidfd.get(), SIGTERM)
                 && co_await waitUntilEnded(process, timeout, pollInterval);
    if (!ended && sendSignal(pidfd.get(), SIGKILL)) {
        ended = co_await waitUntilEnded(process, timeout, pollInterval);
    }
    const int failure = errno;
    if (!ended) {
        co_return JobControlResult{1,
                                   QStringLiteral("Could not end process %1: %2")
                                       .arg(process.pid)
                                       .arg(core::systemReason(failure))};
    }
    co_return JobControlResult{0, {}};
}

} // namespace

DetachedProcessJobControl::DetachedProcessJobControl(
    std::shared_ptr<core::CommandRunning> commandRunner, Settings settings)
    : m_commandRunner(std::move(commandRunner))
    , m_settings(std::move(settings))
{}

QCoro::Task<JobControlResult> DetachedProcessJobControl::print(QString target)
{
    const Settings settings = m_settings;
    const std::optional<QString> label = labelOf(target, settings.userID);
    if (!label) {
        co_return unknownTarget(target);
    }
    const std::optional<JobProcess> process = readRecord(recordPath(settings.stateFolder, *label));
    if (!process || !isRunning(*process)) {
        co_return notFound(*label, settings.userID);
    }
    co_return JobControlResult{0,
                               QStringLiteral("%1 = {\n\tpid = %2\n\tprogram = %3\n}")
                                   .arg(target)
                                   .arg(process->pid)
                                   .arg(process->program)};
}

QCoro::Task<JobControlResult> DetachedProcessJobControl::bootout(QString target)
{
    const Settings settings = m_settings;
    const std::optional<QString> label = labelOf(target, settings.userID);
    if (!label) {
        co_return unknownTarget(target);
    }
    const QString record = recordPath(settings.stateFolder, *label);
    const std::optional<JobProcess> process = readRecord(record);
    if (process && isRunning(*process)) {
        const JobControlResult ended
            = co_await endProcess(*process, settings.terminationTimeout, settings.pollInterval);
        if (ended.status != 0) {
            co_return ended;
        }
    }
    QFile::remove(record);
    co_return JobControlResult{0, {}};
}

QCoro::Task<JobControlResult> DetachedProcessJobControl::bootstrap(QString domain, QString jobFile)
{
    const Settings settings = m_settings;
    if (domain != domainOf(settings.userID)) {
        co_return JobControlResult{1, QStringLiteral("Unknown domain %1.").arg(domain)};
    }
    servicelink::RuntimeServiceDevelopmentJob job;
    try {
        job = servicelink::RuntimeServiceDevelopmentJob::decode(core::readFile(jobFile));
    } catch (const core::Error &error) {
        co_return JobControlResult{
            1,
            QStringLiteral("The job file %1 cannot be read: %2").arg(jobFile, error.description())};
    }
    const std::optional<QString> label
        = labelOf(domain + QLatin1Char('/') + job.label, settings.userID);
    if (!label) {
        co_return JobControlResult{
            1, QStringLiteral("The job file %1 has an invalid label.").arg(jobFile)};
    }
    const QString record = recordPath(settings.stateFolder, *label);
    if (const std::optional<JobProcess> running = readRecord(record);
        running && isRunning(*running)) {
        co_return JobControlResult{
            37,
            QStringLiteral("Service \"%1\" is already running as process %2.")
                .arg(*label)
                .arg(running->pid)};
    }

    const QString program = job.programArguments.first();
    const std::shared_ptr<core::CommandRunning> runner = m_commandRunner;
    core::CommandOptions options;
    options.currentDirectoryPath = QStringLiteral("/");
    // Not watched: whether it still runs is asked of the kernel below.
    options.detachedGrace = std::chrono::milliseconds(0);
    const QStringList arguments = job.programArguments.mid(1);
    const core::CommandResult run = co_await runner->run(program, arguments, options);
    if (run.errorMessage && !run.detachedProcessId) {
        co_return JobControlResult{
            1, QStringLiteral("Could not start %1: %2").arg(program, *run.errorMessage)};
    }
    const qint64 pid = run.detachedProcessId.value_or(0);
    const std::optional<quint64> startTime = startTimeOf(pid);
    if (!startTime) {
        co_return JobControlResult{1,
                                   QStringLiteral("%1 ended as soon as it started.").arg(program)};
    }
    const JobProcess started{pid, *startTime, QFileInfo(program).canonicalFilePath()};
    QString recordFailure;
    try {
        core::writeFileAtomically(record,
                                  core::writeJson(started.toJson(), core::JsonStyle::StoredFile));
    } catch (const core::Error &error) {
        recordFailure = error.description();
    }
    if (!recordFailure.isEmpty()) {
        // An unrecorded process could never be found again: end it.
        co_await endProcess(started, settings.terminationTimeout, settings.pollInterval);
        co_return JobControlResult{1, recordFailure};
    }
    co_return JobControlResult{0, {}};
}

} // namespace tavolen::platform
