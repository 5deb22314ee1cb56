#pragma once

#include "core/Error.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <stop_token>

namespace tavolen::app {

// Why the proxy's root certificate could not be trusted.
class ProjectCertificateTrustError : public core::Error
{
public:
    enum class Case { CommandFailed, CertificateUnavailable };

    // certutil failed, or the certificate could not be read; `message` says how.
    [[nodiscard]] static ProjectCertificateTrustError commandFailed(QString message);
    // "Tavolen Runtime did not create its local root certificate in time."
    [[nodiscard]] static ProjectCertificateTrustError certificateUnavailable();

    [[nodiscard]] Case kind() const noexcept { return m_case; }

private:
    ProjectCertificateTrustError(Case kind, QString description);

    Case m_case;
};

// Makes sure the user's browsers trust the HTTPS proxy's local root certificate, which serves
// every project of the runtime.
class ProjectCertificateTrustManaging
{
public:
    virtual ~ProjectCertificateTrustManaging() = default;

    // Waits for the certificate, then trusts it where it is not trusted yet. Throws
    // ProjectCertificateTrustError, or the cancellation error when `cancellation` stops the wait.
    virtual QCoro::Task<void> trustTavolenRuntimeCertificate(std::stop_token cancellation) = 0;

protected:
    ProjectCertificateTrustManaging() = default;
    ProjectCertificateTrustManaging(const ProjectCertificateTrustManaging &) = default;
    ProjectCertificateTrustManaging &operator=(const ProjectCertificateTrustManaging &) = default;
};

} // namespace tavolen::app
