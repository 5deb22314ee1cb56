#pragma once

#include "app/ProjectCertificateTrustManaging.h"
#include "core/CommandRunning.h"
#include "core/TavolenRuntimePaths.h"
#include "runtime/Cancellation.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace tavolen::platform {

// Trusts the HTTPS proxy's local root certificate for TLS servers in the user's NSS databases:
// the shared one in ~/.pki/nssdb (created when missing), the snap Chromium's when its folder is
// there, and each Firefox profile found. Waits for the proxy to write the certificate first.
// Keeps no state between calls.
class CaddyProjectCertificateTrustManager final : public app::ProjectCertificateTrustManaging
{
public:
    using Clock = std::chrono::steady_clock;

    struct Settings
    {
        // The user's home folder, below which the databases are found.
        QString homeDirectory = QDir::homePath();
        QString certutilProgram = QStringLiteral("/usr/bin/certutil");
        std::chrono::milliseconds certificateWait{15000};
        std::chrono::milliseconds pollInterval{200};
        // A root certificate is about a kilobyte; anything far larger is not one.
        qint64 largestCertificate = qint64{64} * 1024;
        // The monotonic clock, and a sleep on it that ends early with the cancellation error
        // when its stop token is asked to stop.
        std::function<Clock::time_point()> now = &Clock::now;
        std::function<QCoro::Task<void>(Clock::time_point, std::stop_token)> sleepUntil
            = &runtime::sleepUntil;
    };

    CaddyProjectCertificateTrustManager(std::shared_ptr<core::CommandRunning> commandRunner,
                                        core::TavolenRuntimePaths runtimePaths,
                                        Settings settings);

    // The runtime directory followed by volumes/https/caddy/caddy/pki/authorities/local/root.crt.
    [[nodiscard]] QString rootCertificatePath() const;
    // ~/.pki/nssdb first, then ~/snap/chromium/current/.pki/nssdb when that folder exists, then
    // every Firefox profile that holds a cert9.db, in the classic, snap and flatpak profile
    // folders, each sorted by name.
    [[nodiscard]] QStringList certificateDatabases() const;

    // "Tavolen Root CA " followed by the first 16 hexadecimal digits of the SHA-256 fingerprint
    // of the DER certificate, so that a regenerated authority gets a nickname of its own.
    [[nodiscard]] static QString nickname(const QByteArray &certificate);

    QCoro::Task<void> trustTavolenRuntimeCertificate(std::stop_token cancellation) override;

private:
    QCoro::Task<void> waitForCertificate(std::stop_token cancellation);
    [[nodiscard]] QByteArray readCertificate() const;
    QCoro::Task<core::CommandResult> certutil(QStringList arguments);
    // The databases of no Firefox profile, made when their files are missing.
    [[nodiscard]] QStringList sharedDatabases() const;
    QCoro::Task<void> createDatabaseIfMissing(QString database);
    QCoro::Task<void> trustIn(QString database, QString name, QString certificateFile);

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    core::TavolenRuntimePaths m_runtimePaths;
    Settings m_settings;
};

} // namespace tavolen::platform
