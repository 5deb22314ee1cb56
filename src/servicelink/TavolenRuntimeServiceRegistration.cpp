/*
 * Decides from the service manager's answer whether the runtime service must be registered, is
 * already usable, or cannot be used, and turns each refusal into an Error with a readable message.
 * registerIfNeeded asks the service agent for its status once. It then checks the runtime
 * directories and registers or returns, hands a locally signed build whose service is not found to
 * the development registration, or throws. The directory check compares the application's runtime
 * root with the one the service would use for this user, taking defaults when a collaborator
 * leaves either empty.
 */
#include "servicelink/TavolenRuntimeServiceRegistration.h"

#include "core/TavolenRuntimePaths.h"
#include "protocol/RuntimeServiceAddress.h"

#include <QDir>
#include <QFileInfo>

#include <optional>
#include <unistd.h>

namespace tavolen::servicelink {

namespace {

// Fixed texts for the cases made from a case alone; RuntimeDirectoryMismatch gets its text from
// runtimeDirectoryMismatch, which names both folders, so here it yields an empty string.
QString errorText(TavolenRuntimeServiceRegistration::Error::Case errorCase)
{
    using Case = TavolenRuntimeServiceRegistration::Error::Case;
    switch (errorCase) {
    case Case::RequiresApproval:
        return QStringLiteral("Tavolen Runtime Service requires approval in systemd: an "
                              "administrator must unmask its socket unit "
                              "tavolen-runtime@.socket for your user.");
    case Case::NotFound:
        return QStringLiteral("Tavolen Runtime Service could not be registered. Its systemd units "
                              "tavolen-runtime@.socket and tavolen-runtime@.service must be "
                              "installed; in development, run Tavolen from its build tree.");
    case Case::UnknownStatus:
        return QStringLiteral("Tavolen Runtime Service has an unknown registration status.");
    case Case::RuntimeDirectoryMismatch:
        break;
    }
    return {};
}

// Equal when the cleaned paths match, e.g. "/a/b/" and "/a/./b". Otherwise both are resolved
// through links, and a path with an empty canonical form, such as one that does not exist, never
// matches.
bool sameFolder(const QString &a, const QString &b)
{
    if (QDir::cleanPath(a) == QDir::cleanPath(b)) {
        return true;
    }
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    return !canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath();
}

// Throws RuntimeDirectoryMismatch unless both programs would use the same runtime directory.
void requireTheServicesRuntimeDirectory(
    const TavolenRuntimeServiceRegistration::Collaborators &collaborators)
{
    // An empty collaborator value means the application's default root.
    const QString application = collaborators.runtimeDirectory.isEmpty()
                                    ? core::TavolenRuntimePaths::applicationDefault().root
                                    : collaborators.runtimeDirectory;
    QString service = collaborators.serviceRuntimeDirectory;
    // Looked up for this process's user id; when no paths come back it stays empty, which always
    // counts as a mismatch below.
    if (service.isEmpty()) {
        const std::optional<core::TavolenRuntimePaths> paths
            = protocol::servedUserRuntimePaths(::getuid());
        service = paths ? paths->root : QString();
    }
    if (service.isEmpty() || !sameFolder(application, service)) {
        throw TavolenRuntimeServiceRegistration::Error::runtimeDirectoryMismatch(application,
                                                                                 service);
    }
}

} // namespace

// The text comes from errorText, which is empty for RuntimeDirectoryMismatch;
// runtimeDirectoryMismatch gives that case its own text.
TavolenRuntimeServiceRegistration::Error::Error(Case errorCase)
    : core::Error(errorText(errorCase))
    , m_case(errorCase)
{}

TavolenRuntimeServiceRegistration::Error::Error(Case errorCase, const QString &description)
    : core::Error(description)
    , m_case(errorCase)
{}

TavolenRuntimeServiceRegistration::Error
TavolenRuntimeServiceRegistration::Error::runtimeDirectoryMismatch(const QString &application,
                                                                   const QString &service)
{
    // With no service folder known, the message says "your home folder" in its place.
    return Error(
        Case::RuntimeDirectoryMismatch,
        QStringLiteral("Tavolen Runtime Service keeps your runtime directory in %1, "
                       "but Tavolen uses %2. The system service cannot see the "
                       "XDG_DATA_HOME or HOME of your session: start Tavolen without "
                       "them pointing elsewhere.")
            .arg(service.isEmpty() ? QStringLiteral("your home folder") : service, application));
}

TavolenRuntimeServiceRegistration::TavolenRuntimeServiceRegistration(Collaborators collaborators)
    : m_collaborators(std::move(collaborators))
{}

QCoro::Task<void> TavolenRuntimeServiceRegistration::registerIfNeeded()
{
    // A copy, so the registration may go away while this runs.
    const Collaborators collaborators = m_collaborators;
    // The status is read once; each case below either returns or throws.
    const ServiceAgentStatus status = co_await collaborators.serviceAgent->status();
    switch (status) {
    case ServiceAgentStatus::NotRegistered:
        // Checked before registering, so a mismatch leaves the service unregistered.
        requireTheServicesRuntimeDirectory(collaborators);
        co_await collaborators.serviceAgent->registerAgent();
        co_return;
    case ServiceAgentStatus::Enabled:
        // An enabled service is still checked, since the directory this launch uses may differ
        // from the service's.
        requireTheServicesRuntimeDirectory(collaborators);
        co_return;
    case ServiceAgentStatus::RequiresApproval:
        throw Error(Error::Case::RequiresApproval);
    case ServiceAgentStatus::NotFound:
        // Only a locally signed build falls back to the development registration, whose errors
        // pass through unchanged.
        if (collaborators.buildOrigin->isLocallySignedBuild()) {
            co_await collaborators.developmentRegistration->registerIfNeeded();
            co_return;
        }
        throw Error(Error::Case::NotFound);
    case ServiceAgentStatus::Other:
        break;
    }
    // Reached by Other, and by any value outside the enum, as UnknownStatus.
    throw Error(Error::Case::UnknownStatus);
}

} // namespace tavolen::servicelink
