/*
 * Looks up a component by identifier in any catalog's list, and defines the fixed list the
 * built-in catalog serves. Each built-in entry pairs an identifier with a localization key, a
 * service kind and its version list. The web servers list no versions, PHP and the databases take
 * theirs from version catalogs, and Node.js lists one version.
 */
#include "core/ComponentCatalog.h"

#include "core/VersionRules.h"

namespace tavolen::core {

// A linear scan that returns a copy of the first match, so a duplicated identifier resolves to its
// earliest entry. No match gives nullopt.
std::optional<ComponentDefinition> ComponentCatalog::component(QStringView id) const
{
    for (const ComponentDefinition &definition : components()) {
        if (definition.id == id) {
            return definition;
        }
    }
    return std::nullopt;
}

BuiltInComponentCatalog::BuiltInComponentCatalog()
{
    using Kind = EnvironmentService::Kind;
    // Entries must follow the aggregate order of ComponentDefinition: identifier, localization
    // key, kind, versions. Their order here is the order components() reports.
    m_components = {
        {QStringLiteral("apache"), QStringLiteral("service.apache.name"), Kind::WebServer, {}},
        {QStringLiteral("nginx"), QStringLiteral("service.nginx.name"), Kind::WebServer, {}},
        {QStringLiteral("openlitespeed"),
         QStringLiteral("service.openLiteSpeed.name"),
         Kind::WebServer,
         {}},
        {QStringLiteral("php"),
         QStringLiteral("service.php.name"),
         Kind::ApplicationRuntime,
         PHPVersionCatalog::available()},
        {QStringLiteral("mysql"),
         QStringLiteral("service.mysql.name"),
         Kind::Database,
         DatabaseVersionCatalog::mysql()},
        {QStringLiteral("mariadb"),
         QStringLiteral("service.mariadb.name"),
         Kind::Database,
         DatabaseVersionCatalog::mariaDB()},
        {QStringLiteral("postgresql"),
         QStringLiteral("service.postgresql.name"),
         Kind::Database,
         DatabaseVersionCatalog::postgreSQL()},
        {QStringLiteral("node"),
         QStringLiteral("service.node.name"),
         Kind::ApplicationRuntime,
         {QStringLiteral("24")}},
    };
}

} // namespace tavolen::core
