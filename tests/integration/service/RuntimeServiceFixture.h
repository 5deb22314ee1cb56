#pragma once

#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include "support/Polling.h"
#include "support/ProcessTable.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <utility>

namespace tavolen::testing {

// Sends one message of any bytes to the service at `socketPath` and returns the reply's bytes;
// throws the framing's connection error when the service closes without a reply.
inline QCoro::Task<QByteArray> exchange(QString socketPath, QByteArray message)
{
    auto socket = std::make_unique<QLocalSocket>();
    const bool connected = co_await protocol::connectRuntimeServiceSocket(socket.get(), socketPath);
    if (!connected) {
        throw std::runtime_error("cannot connect to " + socketPath.toStdString());
    }
    co_await protocol::writeRuntimeServiceMessage(socket.get(), std::move(message));
    co_return co_await protocol::readRuntimeServiceMessage(socket.get());
}

// One request through the application's own client.
inline protocol::TavolenRuntimeServiceResponse
send(const QString &socketPath, const protocol::TavolenRuntimeServiceRequest &request)
{
    servicelink::TavolenRuntimeServiceSocketClient client(socketPath);
    return runSync(client.send(request));
}

// How the service program is started besides its arguments.
struct RuntimeServiceStart
{
    // Keep its standard error for standardError() instead of passing it through.
    bool keepStandardError = false;
    // The soft limit on its open files, when set.
    std::optional<rlim_t> fileLimit = std::nullopt;
    // The runtime directory it serves and its socket; empty: in a folder of its own.
    QString runtimeDirectory{};
    QString socketPath{};
    // Whether the constructor waits until it listens (else: waitUntilListening()).
    bool awaitListening = true;
    // "NAME=value" entries added to the environment it inherits.
    QStringList environment{};
    // strace options that hold the service at system calls from its start until
    // RuntimeServiceProcess::release() (see straceHolding()).
    QStringList hold{};
};

// strace options for RuntimeServiceStart::hold: each of the service's threads stays after each of
// the system calls `calls` ("bind", "mkdir,mkdirat"), narrowed by `options` ("-P PATH") and `when`
// (":when=1", the first call of each thread), until the hold is released.
inline QStringList
straceHolding(const QString &calls, const QStringList &options = {}, const QString &when = {})
{
    return options
           + QStringList{QStringLiteral("-e"),
                         QStringLiteral("trace=") + calls,
                         QStringLiteral("-e"),
                         QStringLiteral("inject=%1:delay_exit=%2%3")
                             .arg(calls)
                             .arg(std::chrono::microseconds(generousDeadline).count())
                             .arg(when)};
}

// The service program, started on a socket in a temporary folder with a runtime directory of its
// own and ended afterwards.
class RuntimeServiceProcess
{
public:
    // `arguments` come after --socket and --runtime-directory.
    explicit RuntimeServiceProcess(const QStringList &arguments = {},
                                   RuntimeServiceStart start = {})
        : m_runtimeDirectory(start.runtimeDirectory.isEmpty()
                                 ? m_folder.filePath(QStringLiteral("runtime"))
                                 : start.runtimeDirectory)
        , m_socketPath(start.socketPath.isEmpty()
                           ? m_folder.filePath(QStringLiteral("service/runtime.sock"))
                           : start.socketPath)
    {
        const QStringList serviceArguments = QStringList{QStringLiteral("--socket"),
                                                         socketPath(),
                                                         QStringLiteral("--runtime-directory"),
                                                         runtimeDirectory()}
                                             + arguments;
        if (!start.hold.isEmpty()) {
            // A shell that stops itself until strace has attached, then becomes the service.
            m_process.setProgram(QStringLiteral("/bin/sh"));
            m_process.setArguments(
                QStringList{QStringLiteral("-c"),
                            QStringLiteral("kill -STOP $$ && exec \"$0\" \"$@\""),
                            QStringLiteral(TAVOLEN_SERVICE_PROGRAM)}
                + serviceArguments);
        } else {
            m_process.setProgram(QStringLiteral(TAVOLEN_SERVICE_PROGRAM));
            m_process.setArguments(serviceArguments);
        }
        if (!start.environment.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            for (const QString &entry : std::as_const(start.environment)) {
                environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
            }
            m_process.setProcessEnvironment(environment);
        }
        m_process.setProcessChannelMode(start.keepStandardError ? QProcess::ForwardedOutputChannel
                                                                : QProcess::ForwardedErrorChannel);
        if (start.fileLimit) {
            const rlim_t limit = *start.fileLimit;
            m_process.setChildProcessModifier([limit] {
                rlimit files{};
                ::getrlimit(RLIMIT_NOFILE, &files);
                files.rlim_cur = limit;
                ::setrlimit(RLIMIT_NOFILE, &files);
            });
        }
        m_process.start();
        EXPECT_TRUE(m_process.waitForStarted());
        if (!start.hold.isEmpty()) {
            holdWith(start.hold);
        }
        if (start.awaitListening) {
            EXPECT_TRUE(waitUntilListening()) << "the service did not listen";
        }
    }
    RuntimeServiceProcess(const RuntimeServiceProcess &) = delete;
    RuntimeServiceProcess &operator=(const RuntimeServiceProcess &) = delete;
    ~RuntimeServiceProcess()
    {
        release();
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Whether it listens before it ends or the deadline passes.
    [[nodiscard]] bool waitUntilListening()
    {
        // The socket file appears at bind, a moment before the service listens on it.
        return pollUntil([this] {
                   return unixSocketListens(processId(), socketPath())
                          || m_process.state() != QProcess::Running;
               })
               && unixSocketListens(processId(), socketPath());
    }

    [[nodiscard]] QString runtimeDirectory() const { return m_runtimeDirectory; }
    // The service's process (the shell that becomes it, while a hold waits to attach).
    [[nodiscard]] qint64 processId() const { return m_process.processId(); }
    // What the service has written to its standard error so far, when it is kept.
    [[nodiscard]] QString standardError()
    {
        m_standardError += QString::fromUtf8(m_process.readAllStandardError());
        return m_standardError;
    }
    [[nodiscard]] QString socketPath() const { return m_socketPath; }
    [[nodiscard]] QProcess &process() { return m_process; }

    // Ends the hold: strace lets go of the service as it ends, and the held call returns.
    void release()
    {
        if (m_tracer.state() != QProcess::NotRunning) {
            m_tracer.terminate();
            m_tracer.waitForFinished(int(generousDeadline.count()));
        }
    }

private:
    // Attaches strace with `options` to the stopped shell, then lets it become the service.
    void holdWith(const QStringList &options)
    {
        const qint64 pid = m_process.processId();
        const auto status = [pid] {
            QFile file(QStringLiteral("/proc/%1/status").arg(pid));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        EXPECT_TRUE(pollUntil([&status] { return status().contains("\nState:\tT"); }))
            << "the shell did not stop";
        m_tracer.setProcessChannelMode(QProcess::ForwardedChannels);
        m_tracer.start(QStringLiteral("strace"),
                       QStringList{QStringLiteral("-f"),
                                   QStringLiteral("-qq"),
                                   QStringLiteral("-o"),
                                   QStringLiteral("/dev/null")}
                           + options + QStringList{QStringLiteral("-p"), QString::number(pid)});
        EXPECT_TRUE(m_tracer.waitForStarted());
        EXPECT_TRUE(pollUntil([&status] {
            const QByteArray text = status();
            return !text.isEmpty() && !text.contains("\nTracerPid:\t0\n");
        })) << "strace did not attach";
        ::kill(pid_t(pid), SIGCONT);
    }

    TemporaryFolder m_folder;
    QString m_runtimeDirectory;
    QString m_socketPath;
    QProcess m_process;
    QProcess m_tracer;
    QString m_standardError;
};

// A project the service has never run.
inline core::Project unknownProject()
{
    core::Project project;
    project.id = QUuid::createUuid();
    project.name = QStringLiteral("Nowhere");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/tmp/nowhere"));
    project.localDomain = QStringLiteral("nowhere.test");
    project.environmentID = QStringLiteral("apache-php-8.4");
    project.createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    return project;
}

// The folder of this test program: the application folder the service is told about.
inline QString testProgramFolder()
{
    return QCoreApplication::applicationDirPath();
}

} // namespace tavolen::testing
