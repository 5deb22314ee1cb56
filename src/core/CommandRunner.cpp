#include "core/CommandRunner.h"

#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <memory>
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
    if (options.currentDirectoryPath) {
        process.setWorkingDirectory(*options.currentDirectoryPath);
    }
    const bool writesInput = !options.standardInput.isEmpty();
    if (!writesInput) {
        process.setStandardInputFile(QProcess::nullDevice());
    }
    if (options.outputDescriptor) {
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

    process.start(writesInput ? QIODevice::ReadWrite : QIODevice::ReadOnly);
    if (writesInput && process.state() != QProcess::NotRunning) {
        process.write(options.standardInput);
        process.closeWriteChannel();
    }
    if (options.deadline) {
        limit.start(*options.deadline);
    }
    co_await endedFuture;
    limit.stop();

    if (process.error() == QProcess::FailedToStart) {
        result.errorMessage = process.errorString();
        co_return result;
    }
    if (!options.outputDescriptor) {
        result.output = decodedOutput(process.readAllStandardOutput());
    }
    if (options.separateErrorOutput) {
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
