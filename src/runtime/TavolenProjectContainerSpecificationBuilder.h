#pragma once

#include "core/Environment.h"
#include "runtime/TavolenProjectContainerSpecificationBuilding.h"
#include "runtime/TavolenProjectContainerSpecificationError.h"

#include <QList>
#include <QString>

#include <optional>

namespace tavolen::runtime {

// Turns a project and its environment into the specification of its application container:
// PHP with Apache, PHP-FPM with nginx, or OpenLiteSpeed with its own PHP. An immutable value.
class TavolenProjectContainerSpecificationBuilder final
    : public TavolenProjectContainerSpecificationBuilding
{
public:
    // `definitions` are searched for a project's environment identifier, first match winning;
    // every image reference starts with `registryHost`.
    TavolenProjectContainerSpecificationBuilder(QList<core::EnvironmentDefinition> definitions,
                                                QString registryHost);
    // The same with the registry host asked for each specification.
    TavolenProjectContainerSpecificationBuilder(QList<core::EnvironmentDefinition> definitions,
                                                RegistryHostSource registryHost);

    [[nodiscard]] const QList<core::EnvironmentDefinition> &definitions() const
    {
        return m_definitions;
    }
    [[nodiscard]] QString registryHost() const { return m_registryHost(); }

    // Throws TavolenProjectContainerSpecificationError.
    [[nodiscard]] TavolenContainerSpecification
    specification(const core::Project &project) const override;

    // Whether the runtime can run an environment of this shape: exactly one web server, a PHP
    // component with a version, nothing but PHP, one database and Node.js beside it, and a
    // combination the compatibility catalog accepts.
    [[nodiscard]] static bool supports(const core::EnvironmentDefinition &definition);

private:
    [[nodiscard]] core::EnvironmentDefinition definition(const core::Project &project) const;

    [[nodiscard]] TavolenContainerSpecification
    apacheSpecification(TavolenContainerSpecification specification,
                        const QString &phpVersion,
                        const std::optional<TavolenDatabaseConfiguration> &database) const;
    [[nodiscard]] TavolenContainerSpecification
    nginxSpecification(TavolenContainerSpecification specification,
                       const QString &phpVersion,
                       const std::optional<TavolenDatabaseConfiguration> &database) const;
    [[nodiscard]] TavolenContainerSpecification
    openLiteSpeedSpecification(TavolenContainerSpecification specification,
                               const QString &phpVersion,
                               const std::optional<TavolenDatabaseConfiguration> &database) const;

    QList<core::EnvironmentDefinition> m_definitions;
    RegistryHostSource m_registryHost;
};

// The shell command that installs the PDO driver named by `configuration.pdoExtension` into the
// PHP image when PHP does not list it yet; empty for any other driver.
[[nodiscard]] QString
phpDatabaseBootstrapCommand(const TavolenDatabaseConfiguration &configuration);

} // namespace tavolen::runtime
