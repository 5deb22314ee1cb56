/*
 * Builds the fixed list of ready-made web environments from a few templates, each pairing a web
 * server with PHP and, in some cases, MySQL and Node. Every selection is marked required, and
 * every built-in supports HTTPS and is not legacy. sameAs matches a definition against this list
 * by components and HTTPS support alone, so identifier and name play no part.
 */
#include "core/EnvironmentDefinitionCatalog.h"

namespace tavolen::core {

namespace {

// The version defaults to none; the templates select the web servers this way, without a version.
EnvironmentComponentSelection required(const QString &componentID,
                                       std::optional<QString> version = std::nullopt)
{
    return EnvironmentComponentSelection{componentID, std::move(version), true};
}

EnvironmentDefinition
builtIn(QString id, QString nameLocalizationKey, QList<EnvironmentComponentSelection> components)
{
    return EnvironmentDefinition{
        std::move(id),
        std::move(nameLocalizationKey),
        Environment::Category::Web,
        std::move(components),
        true,
        false,
    };
}

} // namespace

BuiltInEnvironmentDefinitionCatalog::BuiltInEnvironmentDefinitionCatalog()
{
    const QString php84 = QStringLiteral("8.4");
    const QString php83 = QStringLiteral("8.3");
    const QString mysql84 = QStringLiteral("8.4");
    const QString node24 = QStringLiteral("24");
    // This list order is the catalog order that BuiltInEnvironmentCatalog keeps and that sameAs
    // searches, so the first equal entry wins.
    m_definitions = {
        apachePHP(php84),
        apachePHP(php83),
        apachePHPMySQL(php84, mysql84),
        apachePHPMySQL(php83, mysql84),
        apachePHPMySQLNode(php83, mysql84, node24),
        apachePHPMySQLNode(php84, mysql84, node24),
        nginxPHP(php84),
        nginxPHP(php83),
        openLiteSpeedPHP(php84),
        openLiteSpeedPHP(php83),
    };
}

EnvironmentDefinition BuiltInEnvironmentDefinitionCatalog::apachePHP(const QString &version)
{
    // For example, version 8.4 gives the identifier apache-php-8.4 and the key
    // environment.apachePHP.8.4.name.
    return builtIn(QStringLiteral("apache-php-") + version,
                   QStringLiteral("environment.apachePHP.") + version + QStringLiteral(".name"),
                   {required(QStringLiteral("apache")), required(QStringLiteral("php"), version)});
}

EnvironmentDefinition
BuiltInEnvironmentDefinitionCatalog::apachePHPMySQL(const QString &phpVersion,
                                                    const QString &mysqlVersion)
{
    // The identifier carries both versions, as in apache-php-8.3-mysql-8.4, while the name key
    // carries only the PHP one: environment.apachePHPMySQL.8.3.name.
    return builtIn(
        QStringLiteral("apache-php-") + phpVersion + QStringLiteral("-mysql-") + mysqlVersion,
        QStringLiteral("environment.apachePHPMySQL.") + phpVersion + QStringLiteral(".name"),
        {required(QStringLiteral("apache")),
         required(QStringLiteral("php"), phpVersion),
         required(QStringLiteral("mysql"), mysqlVersion)});
}

EnvironmentDefinition BuiltInEnvironmentDefinitionCatalog::apachePHPMySQLNode(
    const QString &phpVersion, const QString &mysqlVersion, const QString &nodeVersion)
{
    // Components are listed as server, PHP, MySQL, Node. sameAs compares lists in order, so a
    // definition listing the same selections in another order matches nothing.
    return builtIn(QStringLiteral("apache-php-") + phpVersion + QStringLiteral("-mysql-")
                       + mysqlVersion + QStringLiteral("-node-") + nodeVersion,
                   QStringLiteral("environment.apachePHPMySQLNode.") + phpVersion
                       + QStringLiteral(".name"),
                   {required(QStringLiteral("apache")),
                    required(QStringLiteral("php"), phpVersion),
                    required(QStringLiteral("mysql"), mysqlVersion),
                    required(QStringLiteral("node"), nodeVersion)});
}

EnvironmentDefinition BuiltInEnvironmentDefinitionCatalog::nginxPHP(const QString &version)
{
    return builtIn(QStringLiteral("nginx-php-") + version,
                   QStringLiteral("environment.nginxPHP.") + version + QStringLiteral(".name"),
                   {required(QStringLiteral("nginx")), required(QStringLiteral("php"), version)});
}

EnvironmentDefinition BuiltInEnvironmentDefinitionCatalog::openLiteSpeedPHP(const QString &version)
{
    return builtIn(
        QStringLiteral("openlitespeed-php-") + version,
        QStringLiteral("environment.openLiteSpeedPHP.") + version + QStringLiteral(".name"),
        {required(QStringLiteral("openlitespeed")), required(QStringLiteral("php"), version)});
}

std::optional<EnvironmentDefinition>
BuiltInEnvironmentDefinitionCatalog::sameAs(const EnvironmentDefinition &definition) const
{
    for (const EnvironmentDefinition &builtIn : m_definitions) {
        // QList equality compares the selections one by one and in order, version and isRequired
        // included, so a definition whose selections are not all required never matches a
        // built-in.
        if (builtIn.components == definition.components
            && builtIn.supportsHTTPS == definition.supportsHTTPS) {
            return builtIn;
        }
    }
    return std::nullopt;
}

} // namespace tavolen::core
