#pragma once

#include "core/Environment.h"

#include <QList>
#include <QString>

#include <optional>

namespace tavolen::core {

class ComponentCatalog;
class EnvironmentDefinitionCatalog;

// A list of resolved environments, looked up by identifier.
class EnvironmentCatalog
{
public:
    virtual ~EnvironmentCatalog() = default;

    // The environments, in catalog order.
    [[nodiscard]] virtual const QList<Environment> &environments() const = 0;

    // The first environment with exactly this identifier.
    [[nodiscard]] std::optional<Environment> environment(QStringView id) const;

protected:
    EnvironmentCatalog() = default;
    EnvironmentCatalog(const EnvironmentCatalog &) = default;
    EnvironmentCatalog(EnvironmentCatalog &&) = default;
    EnvironmentCatalog &operator=(const EnvironmentCatalog &) = default;
    EnvironmentCatalog &operator=(EnvironmentCatalog &&) = default;
};

// The definitions of a definition catalog that resolve against a component catalog, in order;
// those that do not resolve are left out.
class BuiltInEnvironmentCatalog final : public EnvironmentCatalog
{
public:
    BuiltInEnvironmentCatalog(const EnvironmentDefinitionCatalog &definitionCatalog,
                              const ComponentCatalog &componentCatalog);

    [[nodiscard]] const QList<Environment> &environments() const override { return m_environments; }

private:
    QList<Environment> m_environments;
};

} // namespace tavolen::core
