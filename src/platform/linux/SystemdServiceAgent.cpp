#include "platform/linux/SystemdServiceAgent.h"

#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <memory>
#include <unistd.h>

namespace tavolen::platform {

namespace {

struct CommandOutcome
{
    bool started = false;
    bool finished = false;
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
    QString errorText;
};

QString programPath(const QString &program)
{
    if (program.contains(QLatin1Char('/'))) {
        return program;
    }
    return QStandardPaths::findExecutable(program);
}

QCoro::Task<CommandOutcome>
runCommand(QString program, QStringList arguments, std::chrono::milliseconds timeout)
{
    CommandOutcome outcome;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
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
    QObject::connect(&limit, &QTimer::timeout, &process, [&process, timedOut] {
        *timedOut = true;
        process.kill();
    });
    process.start(QIODevice::ReadOnly);
    limit.start(timeout);
    co_await endedFuture;
    limit.stop();

    outcome.started = process.error() != QProcess::FailedToStart;
    outcome.finished = outcome.started && !*timedOut;
    if (!outcome.started) {
        outcome.errorText = process.errorString();
    } else if (*timedOut) {
        outcome.errorText = QStringLiteral("It did not finish within %1 seconds.")
                                .arg(double(timeout.count()) / 1000.0);
    } else {
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.standardOutput = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        outcome.standardError = QString::fromUtf8(process.readAllStandardError()).trimmed();
    }
    co_return outcome;
}

servicelink::ServiceAgentStatus statusFromOutput(const CommandOutcome &outcome)
{
    using servicelink::ServiceAgentStatus;
    const QString state = outcome.standardOutput.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (state == QLatin1String("enabled") || state == QLatin1String("enabled-runtime")) {
        return ServiceAgentStatus::Enabled;
    }
    if (state == QLatin1String("disabled")) {
        return ServiceAgentStatus::NotRegistered;
    }
    if (state == QLatin1String("masked") || state == QLatin1String("masked-runtime")) {
        return ServiceAgentStatus::RequiresApproval;
    }
    // Newer systemd says "not-found"; older ones fail to find the unit file.
    if (state == QLatin1String("not-found")
        || (state.isEmpty() && outcome.standardError.contains(QLatin1String("No such file")))) {
        return ServiceAgentStatus::NotFound;
    }
    return ServiceAgentStatus::Other;
}

} // namespace

ServiceAgentRegistrationError::ServiceAgentRegistrationError(QString unit, const QString &output)
    : Error(QStringLiteral("Could not enable the systemd unit %1: %2").arg(unit, output))
    , m_unit(std::move(unit))
{}

SystemdServiceAgent::Settings SystemdServiceAgent::Settings::ofThisProcess()
{
    Settings settings;
    settings.userID = ::getuid();
    settings.runsAsRoot = ::geteuid() == 0;
    return settings;
}

SystemdServiceAgent::SystemdServiceAgent(Settings settings)
    : m_settings(std::move(settings))
{}

QString SystemdServiceAgent::socketUnit() const
{
    return QStringLiteral("tavolen-runtime@%1.socket").arg(m_settings.userID);
}

QCoro::Task<servicelink::ServiceAgentStatus> SystemdServiceAgent::status() const
{
    const Settings settings = m_settings;
    const QString unit = socketUnit();
    const QString systemctl = programPath(settings.systemctlProgram);
    if (!QFileInfo(settings.bootedMarker).isDir() || systemctl.isEmpty()) {
        co_return servicelink::ServiceAgentStatus::NotFound;
    }
    const QStringList arguments{QStringLiteral("is-enabled"), unit};
    const CommandOutcome outcome
        = co_await runCommand(systemctl, arguments, settings.statusTimeout);
    if (!outcome.started) {
        co_return servicelink::ServiceAgentStatus::NotFound;
    }
    co_return statusFromOutput(outcome);
}

QCoro::Task<void> SystemdServiceAgent::registerAgent()
{
    const Settings settings = m_settings;
    const QString unit = socketUnit();
    const QString systemctl = programPath(settings.systemctlProgram);
    if (systemctl.isEmpty()) {
        throw ServiceAgentRegistrationError(unit, QStringLiteral("systemctl is not installed."));
    }
    QString program = systemctl;
    QStringList arguments{QStringLiteral("enable"), QStringLiteral("--now"), unit};
    if (!settings.runsAsRoot) {
        program = programPath(settings.pkexecProgram);
        if (program.isEmpty()) {
            throw ServiceAgentRegistrationError(unit, QStringLiteral("pkexec is not installed."));
        }
        arguments.prepend(systemctl);
    }
    const CommandOutcome outcome
        = co_await runCommand(program, arguments, settings.registrationTimeout);
    if (!outcome.started || !outcome.finished) {
        throw ServiceAgentRegistrationError(unit, outcome.errorText);
    }
    if (outcome.exitCode != 0) {
        QString output = outcome.standardError;
        if (output.isEmpty()) {
            output = outcome.standardOutput;
        }
        if (output.isEmpty()) {
            output = QStringLiteral("%1 ended with exit status %2.")
                         .arg(QFileInfo(program).fileName())
                         .arg(outcome.exitCode);
        }
        throw ServiceAgentRegistrationError(unit, output);
    }
}

} // namespace tavolen::platform
