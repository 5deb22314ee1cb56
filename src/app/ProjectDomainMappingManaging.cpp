/*
 * Builds the two kinds of hosts-file mapping error: a failed command carries the caller's message,
 * and an invalid mapping carries a fixed description. Each error keeps its case for kind().
 */
#include "app/ProjectDomainMappingManaging.h"

namespace tavolen::app {

ProjectDomainMappingError::ProjectDomainMappingError(Case kind, QString description)
    : core::Error(std::move(description))
    , m_case(kind)
{}

ProjectDomainMappingError ProjectDomainMappingError::commandFailed(QString message)
{
    return {Case::CommandFailed, std::move(message)};
}

ProjectDomainMappingError ProjectDomainMappingError::invalidMapping()
{
    return {Case::InvalidMapping,
            QStringLiteral("Tavolen Runtime returned an invalid local network address.")};
}

} // namespace tavolen::app
