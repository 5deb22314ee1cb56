#pragma once

#include "core/Error.h"
#include "servicelink/ServiceAgentManaging.h"

#include <QString>

#include <chrono>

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
// administrator rights through pkexec unless the application already runs as root.
class SystemdServiceAgent final : public servicelink::ServiceAgentManaging
{
public:
    struct Settings
    {
        uint userID = 0;
        bool runsAsRoot = false;
        // Programs by name or path; names are looked up on the PATH.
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

    explicit SystemdServiceAgent(Settings settings);

    // "tavolen-runtime@<uid>.socket"
    [[nodiscard]] QString socketUnit() const;

    // NotFound also when systemd does not run the system or systemctl is missing.
    [[nodiscard]] QCoro::Task<servicelink::ServiceAgentStatus> status() const override;
    // Throws ServiceAgentRegistrationError.
    [[nodiscard]] QCoro::Task<void> registerAgent() override;

private:
    Settings m_settings;
};

} // namespace tavolen::platform
