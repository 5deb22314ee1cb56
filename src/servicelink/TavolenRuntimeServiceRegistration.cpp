#include "servicelink/TavolenRuntimeServiceRegistration.h"

namespace tavolen::servicelink {

namespace {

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
    }
    return {};
}

} // namespace

TavolenRuntimeServiceRegistration::Error::Error(Case errorCase)
    : core::Error(errorText(errorCase))
    , m_case(errorCase)
{}

TavolenRuntimeServiceRegistration::TavolenRuntimeServiceRegistration(Collaborators collaborators)
    : m_collaborators(std::move(collaborators))
{}

QCoro::Task<void> TavolenRuntimeServiceRegistration::registerIfNeeded()
{
    // A copy, so the registration may go away while this runs.
    const Collaborators collaborators = m_collaborators;
    const ServiceAgentStatus status = co_await collaborators.serviceAgent->status();
    switch (status) {
    case ServiceAgentStatus::NotRegistered:
        co_await collaborators.serviceAgent->registerAgent();
        co_return;
    case ServiceAgentStatus::Enabled:
        co_return;
    case ServiceAgentStatus::RequiresApproval:
        throw Error(Error::Case::RequiresApproval);
    case ServiceAgentStatus::NotFound:
        if (collaborators.buildOrigin->isLocallySignedBuild()) {
            co_await collaborators.developmentRegistration->registerIfNeeded();
            co_return;
        }
        throw Error(Error::Case::NotFound);
    case ServiceAgentStatus::Other:
        break;
    }
    throw Error(Error::Case::UnknownStatus);
}

} // namespace tavolen::servicelink
