/*
 * Finds environments by identifier with a linear scan. The built-in catalog resolves each
 * definition once, at construction, against the component catalog.
 */
#include "core/EnvironmentCatalog.h"

#include "core/ComponentCatalog.h"
#include "core/EnvironmentDefinitionCatalog.h"

namespace tavolen::core {

std::optional<Environment> EnvironmentCatalog::environment(QStringView id) const
{
    for (const Environment &candidate : environments()) {
        if (candidate.id == id) {
            return candidate;
        }
    }
    return std::nullopt;
}

BuiltInEnvironmentCatalog::BuiltInEnvironmentCatalog(
    const EnvironmentDefinitionCatalog &definitionCatalog, const ComponentCatalog &componentCatalog)
{
    for (const EnvironmentDefinition &definition : definitionCatalog.definitions()) {
        // A definition that does not resolve is dropped without error, so a lookup by its
        // identifier later returns nothing.
        if (std::optional<Environment> resolved = definition.makeEnvironment(componentCatalog)) {
            m_environments.append(std::move(*resolved));
        }
    }
}

} // namespace tavolen::core
