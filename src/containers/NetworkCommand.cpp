#include "containers/NetworkCommand.h"

#include "containers/NetworkError.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>

namespace tavolen::containers {

namespace {

QString resolveProgram(const QString &program)
{
    if (program.contains(QLatin1Char('/'))) {
        return program;
    }
    QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty()) {
        const QStringList systemFolders{QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
        found = QStandardPaths::findExecutable(program, systemFolders);
    }
    return found.isEmpty() ? program : found;
}

QString describeFailure(const NetworkCommandResult &result)
{
    QString text = QString::fromLocal8Bit(result.standardError).trimmed();
    if (text.isEmpty()) {
        text = QString::fromLocal8Bit(result.standardOutput).trimmed();
    }
    if (text.isEmpty()) {
        text = QStringLiteral("it ended with exit status %1.").arg(result.exitCode);
    }
    return text;
}

} // namespace

QCoro::Task<NetworkCommandResult> runNetworkCommandUnchecked(QString program,
                                                             QStringList arguments,
                                                             QByteArray input,
                                                             std::chrono::milliseconds timeout)
{
    QProcess process;
    process.setProgram(resolveProgram(program));
    process.setArguments(arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);

    const bool started = co_await qCoro(process).start();
    if (!started) {
        throw NetworkCommandError(program, arguments, process.errorString());
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    process.closeWriteChannel();
    const bool finished = co_await qCoro(process).waitForFinished(timeout);
    if (!finished) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
        throw NetworkCommandError(
            program,
            arguments,
            QStringLiteral("it did not finish within %1 seconds.").arg(timeout.count() / 1000.0));
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        throw NetworkCommandError(program, arguments, QStringLiteral("it crashed."));
    }
    NetworkCommandResult result;
    result.exitCode = process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}

QCoro::Task<QByteArray> runNetworkCommand(QString program,
                                          QStringList arguments,
                                          QByteArray input,
                                          std::chrono::milliseconds timeout)
{
    NetworkCommandResult result
        = co_await runNetworkCommandUnchecked(program, arguments, std::move(input), timeout);
    if (result.exitCode != 0) {
        throw NetworkCommandError(program, arguments, describeFailure(result));
    }
    co_return std::move(result.standardOutput);
}

} // namespace tavolen::containers
