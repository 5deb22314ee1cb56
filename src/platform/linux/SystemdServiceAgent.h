#pragma once

#include "core/CommandRunning.h"
#include "core/Error.h"
#include "servicelink/ServiceAgentManaging.h"

#include <QString>

#include <chrono>
#include <memory>

namespace tavolen::platform {

// systemd refused to enable the user's runtime service; the description carries its output.
class ServiceAgentRegistrationError : public core::Error
{
public:
    ServiceAgentRegistrationError(QString unit, const QString &output);

    [[nodiscard]] const QString &unit() const noexcept { return m_unit; }

private:
    QString m_unit;
};

// The user's runtime service as systemd holds it: the system template units
// tavolen-runtime@.socket and tavolen-runtime@.service, instantiated with the user's id. The
// status is the socket unit's enablement; registering enables and starts the socket unit, with
// administrator rights through pkexec unless the application already runs as root. systemctl and
// pkexec run through the command runner it is given.
class SystemdServiceAgent final : public servicelink::ServiceAgentManaging
{
public:
    struct Settings
    {
        uint userID = 0;
        bool runsAsRoot = false;
        // Programs by name or path; names are found by core::findProgram.
        QString systemctlProgram = QStringLiteral("systemctl");
        QString pkexecProgram = QStringLiteral("pkexec");
        // Present only while systemd runs the system (sd_booted).
        QString bootedMarker = QStringLiteral("/run/systemd/system");
        std::chrono::milliseconds statusTimeout{30000};
        // Long enough for a person to answer the authentication dialog.
        std::chrono::milliseconds registrationTimeout{600000};

        // This process's real user id and whether it runs as root.
        [[nodiscard]] static Settings ofThisProcess();
    };

    SystemdServiceAgent(std::shared_ptr<core::CommandRunning> commandRunner, Settings settings);

    // "tavolen-runtime@<uid>.socket"
    [[nodiscard]] QString socketUnit() const;

    // NotFound also when systemd does not run the system or systemctl is missing.
    [[nodiscard]] QCoro::Task<servicelink::ServiceAgentStatus> status() const override;
    // Throws servicelink::ServiceAgentAuthenticationError when pkexec reports the authentication
    // dismissed or refused, else ServiceAgentRegistrationError.
    [[nodiscard]] QCoro::Task<void> registerAgent() override;

private:
    std::shared_ptr<core::CommandRunning> m_commandRunner;
    Settings m_settings;
};

} // namespace tavolen::platform
