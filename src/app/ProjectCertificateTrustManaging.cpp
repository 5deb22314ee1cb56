/*
 * Builds the trust error's cases: commandFailed keeps the caller's message as its description,
 * while certificateUnavailable always carries one fixed English text.
 */
#include "app/ProjectCertificateTrustManaging.h"

namespace tavolen::app {

ProjectCertificateTrustError::ProjectCertificateTrustError(Case kind, QString description)
    : core::Error(std::move(description))
    , m_case(kind)
{}

ProjectCertificateTrustError ProjectCertificateTrustError::commandFailed(QString message)
{
    return {Case::CommandFailed, std::move(message)};
}

ProjectCertificateTrustError ProjectCertificateTrustError::certificateUnavailable()
{
    return {Case::CertificateUnavailable,
            QStringLiteral("Tavolen Runtime did not create its local root certificate in time.")};
}

} // namespace tavolen::app
