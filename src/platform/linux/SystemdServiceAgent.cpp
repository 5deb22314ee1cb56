/*
 * Queries and enables this user's runtime socket unit through systemctl. status runs is-enabled
 * and maps the first line of its output to a ServiceAgentStatus. registerAgent runs enable --now,
 * through pkexec unless the process runs as root. It turns pkexec's refusal statuses into an
 * authentication error and any other failure into a registration error. Both methods copy the
 * runner and settings into locals before suspending, and both run systemctl in the C locale so
 * that its words can be compared.
 */
#include "platform/linux/SystemdServiceAgent.h"

#include <QFileInfo>

#include <unistd.h>

namespace tavolen::platform {

namespace {

constexpr qint32 pkexecDismissed = 126;
constexpr qint32 pkexecNotAuthorized = 127;

core::CommandOptions systemctlOptions(std::chrono::milliseconds deadline)
{
    core::CommandOptions options;
    // The C locale keeps systemctl's messages in one fixed language, so the "No such file" text
    // checked in statusFromOutput can match.
    options.environment = core::environmentInCLocale();
    options.deadline = deadline;
    // is-enabled prints the state on standard output and its complaints on standard error.
    options.separateErrorOutput = true;
    return options;
}

servicelink::ServiceAgentStatus statusFromOutput(const core::CommandResult &result)
{
    using servicelink::ServiceAgentStatus;
    // Only the first output line counts, trimmed. For example "enabled\n" gives Enabled, while a
    // state such as "static" falls through to Other.
    const QString state = result.output.section(QLatin1Char('\n'), 0, 0).trimmed();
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
        || (state.isEmpty() && result.errorOutput.contains(QLatin1String("No such file")))) {
        return ServiceAgentStatus::NotFound;
    }
    return ServiceAgentStatus::Other;
}

} // namespace

// The message holds both the unit and the failure text, and the unit is also kept on its own.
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

SystemdServiceAgent::SystemdServiceAgent(std::shared_ptr<core::CommandRunning> commandRunner,
                                         Settings settings)
    : m_commandRunner(std::move(commandRunner))
    , m_settings(std::move(settings))
{}

QString SystemdServiceAgent::socketUnit() const
{
    return QStringLiteral("tavolen-runtime@%1.socket").arg(m_settings.userID);
}

QCoro::Task<servicelink::ServiceAgentStatus> SystemdServiceAgent::status() const
{
    const std::shared_ptr<core::CommandRunning> commandRunner = m_commandRunner;
    const Settings settings = m_settings;
    const QString unit = socketUnit();
    const QString systemctl = core::findProgram(settings.systemctlProgram);
    // The folder at settings.bootedMarker must exist and systemctl must be found; otherwise the
    // unit counts as NotFound and nothing is run.
    if (!QFileInfo(settings.bootedMarker).isDir() || systemctl.isEmpty()) {
        co_return servicelink::ServiceAgentStatus::NotFound;
    }
    const QStringList arguments{QStringLiteral("is-enabled"), unit};
    const core::CommandResult result = co_await commandRunner->run(
        systemctl, arguments, systemctlOptions(settings.statusTimeout));
    // A result with no termination status also counts as NotFound. Any exit status, zero or not,
    // goes on to the output, because the state is read from the text rather than the status.
    if (!result.terminationStatus) {
        co_return servicelink::ServiceAgentStatus::NotFound;
    }
    co_return statusFromOutput(result);
}

QCoro::Task<void> SystemdServiceAgent::registerAgent()
{
    const std::shared_ptr<core::CommandRunning> commandRunner = m_commandRunner;
    const Settings settings = m_settings;
    const QString unit = socketUnit();
    const QString systemctl = core::findProgram(settings.systemctlProgram);
    if (systemctl.isEmpty()) {
        throw ServiceAgentRegistrationError(unit, QStringLiteral("systemctl is not installed."));
    }
    QString program = systemctl;
    QStringList arguments{QStringLiteral("enable"), QStringLiteral("--now"), unit};
    // Without root, pkexec is found and runs systemctl by its found path, which is placed before
    // the arguments.
    if (!settings.runsAsRoot) {
        program = core::findProgram(settings.pkexecProgram);
        if (program.isEmpty()) {
            throw ServiceAgentRegistrationError(unit, QStringLiteral("pkexec is not installed."));
        }
        arguments.prepend(systemctl);
    }
    const core::CommandResult result = co_await commandRunner->run(
        program, arguments, systemctlOptions(settings.registrationTimeout));
    // pkexec's own statuses: 126 the dialog was dismissed, 127 authorization was not obtained.
    if (!settings.runsAsRoot
        && (result.terminationStatus == pkexecDismissed
            || result.terminationStatus == pkexecNotAuthorized)) {
        // Standard error is preferred because it is kept apart from standard output; standard
        // output is used only when standard error is empty.
        throw servicelink::ServiceAgentAuthenticationError(
            result.errorOutput.isEmpty() ? result.output : result.errorOutput);
    }
    // This check comes after the two pkexec statuses, so those two never become a registration
    // error.
    if (!result.succeeded()) {
        throw ServiceAgentRegistrationError(unit, result.failureDescription());
    }
}

} // namespace tavolen::platform
