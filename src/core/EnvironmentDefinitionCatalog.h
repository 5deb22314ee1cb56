#pragma once

#include "core/Environment.h"

#include <QList>
#include <QString>

#include <optional>

namespace tavolen::core {

// A list of environment definitions, such as the ones a project can name by identifier.
class EnvironmentDefinitionCatalog
{
public:
    virtual ~EnvironmentDefinitionCatalog() = default;

    [[nodiscard]] virtual const QList<EnvironmentDefinition> &definitions() const = 0;

protected:
    EnvironmentDefinitionCatalog() = default;
    EnvironmentDefinitionCatalog(const EnvironmentDefinitionCatalog &) = default;
    EnvironmentDefinitionCatalog(EnvironmentDefinitionCatalog &&) = default;
    EnvironmentDefinitionCatalog &operator=(const EnvironmentDefinitionCatalog &) = default;
    EnvironmentDefinitionCatalog &operator=(EnvironmentDefinitionCatalog &&) = default;
};

// The ten ready-made environments the system ships.
class BuiltInEnvironmentDefinitionCatalog final : public EnvironmentDefinitionCatalog
{
public:
    BuiltInEnvironmentDefinitionCatalog();

    [[nodiscard]] const QList<EnvironmentDefinition> &definitions() const override
    {
        return m_definitions;
    }
    // The built-in definition with the same components and HTTPS support as `definition`.
    [[nodiscard]] std::optional<EnvironmentDefinition>
    sameAs(const EnvironmentDefinition &definition) const;

private:
    static EnvironmentDefinition apachePHP(const QString &version);
    static EnvironmentDefinition apachePHPMySQL(const QString &phpVersion,
                                                const QString &mysqlVersion);
    static EnvironmentDefinition apachePHPMySQLNode(const QString &phpVersion,
                                                    const QString &mysqlVersion,
                                                    const QString &nodeVersion);
    static EnvironmentDefinition nginxPHP(const QString &version);
    static EnvironmentDefinition openLiteSpeedPHP(const QString &version);

    QList<EnvironmentDefinition> m_definitions;
};

} // namespace tavolen::core
