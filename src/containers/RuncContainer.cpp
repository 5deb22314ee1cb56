#include "containers/RuncContainer.h"

#include "containers/ContainerConfiguration.h"
#include "containers/ProcessExitWatch.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

const QString pidFileName = QStringLiteral("init.pid");

// runc ran and reported a failure (as opposed to not running at all).
class RuncCommandFailed : public RuncError
{
public:
    using RuncError::RuncError;
};

// The message of runc's last error from its JSON log lines, or the text as it stands.
QString runcMessage(const QByteArray &diagnostics)
{
    QString message;
    QString lastLine;
    const QList<QByteArray> lines = diagnostics.split('\n');
    for (const QByteArray &line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty()) {
            continue;
        }
        const QJsonObject entry = QJsonDocument::fromJson(trimmed).object();
        const QString level = entry.value(QStringLiteral("level")).toString();
        if (level == QStringLiteral("error") || level == QStringLiteral("fatal")) {
            message = entry.value(QStringLiteral("msg")).toString();
        } else if (entry.isEmpty()) {
            lastLine = QString::fromUtf8(trimmed);
        }
    }
    if (message.isEmpty()) {
        message = lastLine;
    }
    return message.isEmpty() ? QStringLiteral("runc gave no reason.") : message;
}

std::optional<RuncContainerState> stateFromText(const QString &text)
{
    if (text == QStringLiteral("creating") || text == QStringLiteral("created")) {
        return RuncContainerState::Created;
    }
    if (text == QStringLiteral("running") || text == QStringLiteral("paused")) {
        return RuncContainerState::Running;
    }
    if (text == QStringLiteral("stopped")) {
        return RuncContainerState::Stopped;
    }
    return std::nullopt;
}

// The end of an earlier boot log kept at the start of the new one: at most this many bytes, from
// the start of a line.
constexpr qint64 keptLogTail = qint64{1} << 20;

// The end of the boot log that stands at `name`, when it is the folder owner's own regular file
// with one name; empty otherwise (anything else at the name is never read).
QByteArray earlierLogTail(const core::FolderDescriptor &folder, const QString &name)
{
    try {
        return folder.readTail(name, keptLogTail).value_or(QByteArray());
    } catch (const core::FileError &) {
        return {};
    }
}

// Writes all of `bytes` to the file open as `fd`; throws FileError.
void writeAll(int fd, QByteArrayView bytes)
{
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw core::FileError(core::descriptorPath(fd), core::systemReason(errno));
        }
        data += written;
        left -= written;
    }
}

} // namespace

RuncContainer::RuncContainer(std::shared_ptr<core::CommandRunning> commandRunner,
                             RuncProgram runc,
                             QString stateDirectory,
                             QString id,
                             QString bundleDirectory,
                             std::optional<RuncBootLog> bootLog,
                             std::chrono::milliseconds commandTimeout)
    : m_commandRunner(std::move(commandRunner))
    , m_runc(std::move(runc))
    , m_stateDirectory(std::move(stateDirectory))
    , m_id(std::move(id))
    , m_bundleDirectory(std::move(bundleDirectory))
    , m_bootLog(std::move(bootLog))
    , m_commandTimeout(commandTimeout)
{
    if (!isValidContainerIdentifier(m_id)) {
        throw RuncError(QStringLiteral("The container identifier \"%1\" is not valid.").arg(m_id));
    }
}

QString RuncContainer::bootLogPath() const
{
    return m_bootLog ? m_bootLog->folder.pathOf(m_bootLog->name)
                     : m_bundleDirectory + u'/' + bootLogFileName;
}

bool RuncContainer::hasStateFolder() const
{
    struct stat info
    {};
    return ::lstat(QFile::encodeName(m_stateDirectory + u'/' + m_id).constData(), &info) == 0;
}

QCoro::Task<QByteArray> RuncContainer::run(QString operation, QStringList arguments, bool console)
{
    QStringList global{
        QStringLiteral("--root"),
        m_stateDirectory,
        QStringLiteral("--log-format"),
        QStringLiteral("json"),
    };
    core::CommandOptions options;
    options.deadline = m_commandTimeout;
    // runc prints its state on standard output and its JSON log lines on standard error; with
    // the console, both are the container's and go to the boot log.
    options.separateErrorOutput = !console;

    // The console goes to the boot log, so runc's own errors are taken from a log file.
    std::optional<QTemporaryFile> errorLog;
    core::FileDescriptor bootLog;
    std::optional<core::FolderDescriptor> bootLogFolder;
    if (console) {
        if (!QDir().mkpath(m_stateDirectory)) {
            throw RuncError(QStringLiteral("The container state folder %1 cannot be created.")
                                .arg(m_stateDirectory));
        }
        ::chmod(QFile::encodeName(m_stateDirectory).constData(), 0700);
        errorLog.emplace(m_stateDirectory + QStringLiteral("/.runc-XXXXXX.log"));
        if (!errorLog->open()) {
            throw RuncError(
                QStringLiteral("The container runtime's log in %1 cannot be created: %2")
                    .arg(m_stateDirectory, errorLog->errorString()));
        }
        global << QStringLiteral("--log") << errorLog->fileName();

        // The boot log's folder may belong to the user: the log is made new there for this
        // start, through the folder's descriptor, and only a file made here is written to and
        // given away (runc's and the container's writes go to that file alone).
        const QString path = bootLogPath();
        const RuncBootLog target
            = m_bootLog
                  ? *m_bootLog
                  : RuncBootLog{core::FolderDescriptor::open(m_bundleDirectory), bootLogFileName};
        try {
            const qsizetype slash = target.name.lastIndexOf(u'/');
            bootLogFolder
                = slash < 0 ? target.folder : target.folder.folder(target.name.left(slash));
            const QString name = target.name.mid(slash + 1);
            const QByteArray earlier = earlierLogTail(*bootLogFolder, name);
            bootLog = bootLogFolder->makeFileAnew(name, O_WRONLY | O_APPEND | O_NONBLOCK, 0644);
            writeAll(bootLog.get(), earlier);
        } catch (const core::FileError &error) {
            throw RuncError(QStringLiteral("The boot log %1 of container %2 cannot be made: %3")
                                .arg(path, m_id, error.description()));
        }
        options.outputDescriptor = bootLog.get();
    }

    const core::CommandResult result
        = co_await m_commandRunner->run(m_runc.path(), global + arguments, std::move(options));
    // runc hands the console to the container's user; the file made above stays its folder
    // owner's.
    if (bootLog.valid()) {
        try {
            bootLogFolder->giveMade(bootLog.get(), bootLogPath());
        } catch (const core::FileError &) {
            // The log keeps runc's owner; the container ran all the same.
        }
    }
    if (!result.terminationStatus) {
        // Not started, ended by a signal or by the time limit.
        throw RuncError(QStringLiteral("The container runtime could not %1 container %2: %3")
                            .arg(operation, m_id, result.failureDescription()));
    }
    if (*result.terminationStatus != 0) {
        const QByteArray diagnostics = errorLog ? errorLog->readAll() : result.errorOutput.toUtf8();
        throw RuncCommandFailed(
            QStringLiteral("The container runtime could not %1 container %2: %3")
                .arg(operation, m_id, runcMessage(diagnostics)));
    }
    co_return result.output.toUtf8();
}

QCoro::Task<RuncContainer::Status> RuncContainer::query()
{
    const QStringList arguments{QStringLiteral("state"), m_id};
    QByteArray output;
    try {
        output = co_await run(QStringLiteral("read the state of"), arguments, false);
    } catch (const RuncCommandFailed &) {
        // runc answers an unknown identifier with a failure; a state folder means it knows it.
        if (!hasStateFolder()) {
            co_return Status{};
        }
        throw;
    }
    const QJsonObject state = QJsonDocument::fromJson(output).object();
    const std::optional<RuncContainerState> known
        = stateFromText(state.value(QStringLiteral("status")).toString());
    if (!known) {
        throw RuncError(QStringLiteral("The container runtime reported no known state for "
                                       "container %1.")
                            .arg(m_id));
    }
    co_return Status{*known, state.value(QStringLiteral("pid")).toInteger()};
}

QCoro::Task<RuncContainerState> RuncContainer::state()
{
    const Status status = co_await query();
    co_return status.state;
}

QCoro::Task<qint64> RuncContainer::initProcess()
{
    const Status status = co_await query();
    co_return status.pid;
}

QCoro::Task<> RuncContainer::create()
{
    const QStringList arguments{
        QStringLiteral("create"),
        QStringLiteral("--bundle"),
        m_bundleDirectory,
        QStringLiteral("--pid-file"),
        m_bundleDirectory + u'/' + pidFileName,
        m_id,
    };
    co_await run(QStringLiteral("create"), arguments, true);
}

qint64 RuncContainer::createdProcess() const
{
    try {
        // The bundle folder is root's own: its file is runc's.
        bool ok = false;
        const qint64 pid = core::readRegularFile(m_bundleDirectory + u'/' + pidFileName, 64)
                               .trimmed()
                               .toLongLong(&ok);
        return ok && pid > 0 ? pid : 0;
    } catch (const core::Error &) {
        return 0;
    }
}

QCoro::Task<> RuncContainer::start()
{
    const QStringList arguments{QStringLiteral("start"), m_id};
    co_await run(QStringLiteral("start"), arguments, false);
}

QCoro::Task<> RuncContainer::signal(int number)
{
    const QStringList arguments{QStringLiteral("kill"), m_id, QString::number(number)};
    co_await run(QStringLiteral("signal"), arguments, false);
}

QCoro::Task<bool> RuncContainer::wait(std::chrono::milliseconds timeout)
{
    const auto alive = [](const Status &status) {
        return (status.state == RuncContainerState::Created
                || status.state == RuncContainerState::Running)
               && status.pid > 0;
    };
    const Status first = co_await query();
    if (!alive(first)) {
        co_return true;
    }
    const std::unique_ptr<ProcessExitWatch> watch = ProcessExitWatch::open(first.pid);
    if (!watch) {
        co_return true;
    }
    // The number may have been given to another process in between: runc checks the start
    // time of the process it records, so its answer now tells whether the watch is the right one.
    const Status second = co_await query();
    if (!alive(second) || second.pid != first.pid) {
        co_return true;
    }
    const bool exited = co_await watch->waitForExit(timeout);
    co_return exited;
}

QCoro::Task<> RuncContainer::stop(std::chrono::milliseconds timeout)
{
    try {
        co_await signal(SIGTERM);
    } catch (const core::Error &) {
        // Not running any more, or never started: the forced stop below settles it.
    }
    try {
        co_await wait(timeout);
    } catch (const core::Error &) {
        // The forced stop below does not depend on the wait.
    }
    co_await remove();
}

QCoro::Task<> RuncContainer::remove()
{
    const Status status = co_await query();
    if (status.state == RuncContainerState::Absent) {
        co_return;
    }
    const QStringList arguments{QStringLiteral("delete"), QStringLiteral("--force"), m_id};
    try {
        co_await run(QStringLiteral("delete"), arguments, false);
    } catch (const RuncCommandFailed &) {
        // Deleted meanwhile by another service process is as good as deleted here.
        if (hasStateFolder()) {
            throw;
        }
    }
}

} // namespace tavolen::containers
