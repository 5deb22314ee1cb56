/*
 * Picks the single database component of a project's environment definition and turns it into an
 * image reference, creation variables, port, PDO driver and display name. Only the three
 * identifiers in DatabaseComponentID::all() count as databases. A candidate must pass both the
 * version catalog and the image-tag check before any configuration is returned.
 */
#include "runtime/TavolenDatabaseConfiguration.h"

#include "core/ImageReference.h"
#include "core/VersionRules.h"

namespace tavolen::runtime {

const QSet<QString> &DatabaseComponentID::all()
{
    // A function-local static is initialised only once, even when several threads make the first
    // call at the same time.
    static const QSet<QString> identifiers{
        QStringLiteral("mysql"),
        QStringLiteral("mariadb"),
        QStringLiteral("postgresql"),
    };
    return identifiers;
}

std::optional<TavolenDatabaseConfiguration>
TavolenDatabaseConfiguration::resolve(const core::EnvironmentDefinition &definition,
                                      QStringView registryHost)
{
    QList<core::EnvironmentComponentSelection> databases;
    for (const core::EnvironmentComponentSelection &component : definition.components) {
        if (DatabaseComponentID::all().contains(component.componentID)) {
            databases.append(component);
        }
    }
    // Two database components give nothing, even when both are the same kind. A database without a
    // version also gives nothing, and the project then runs without a database container.
    if (databases.size() != 1 || !databases.constFirst().version) {
        return std::nullopt;
    }
    const QString &componentID = databases.constFirst().componentID;
    const QString &version = *databases.constFirst().version;
    if (!core::DatabaseVersionCatalog::supports(componentID, version)) {
        return std::nullopt;
    }

    const QString database = databaseName.toString();
    const QString user = userName.toString();
    const QString password = userPassword.toString();
    const QString rootPassword = QStringLiteral("vemk");

    TavolenDatabaseConfiguration configuration;
    configuration.componentID = componentID;
    configuration.version = version;
    QString repository;
    QString tag;
    if (componentID == u"mysql") {
        tag = version;
        repository = QStringLiteral("library/mysql");
        configuration.environment = {
            {QStringLiteral("MYSQL_DATABASE"), database},
            {QStringLiteral("MYSQL_PASSWORD"), password},
            {QStringLiteral("MYSQL_ROOT_PASSWORD"), rootPassword},
            {QStringLiteral("MYSQL_USER"), user},
        };
        // MySQL and MariaDB both listen on 3306 and both use PHP's mysql PDO driver.
        configuration.port = 3306;
        configuration.pdoExtension = QStringLiteral("mysql");
        configuration.displayName = QStringLiteral("MySQL");
    } else if (componentID == u"mariadb") {
        tag = version;
        repository = QStringLiteral("library/mariadb");
        configuration.environment = {
            {QStringLiteral("MARIADB_DATABASE"), database},
            {QStringLiteral("MARIADB_PASSWORD"), password},
            {QStringLiteral("MARIADB_ROOT_PASSWORD"), rootPassword},
            {QStringLiteral("MARIADB_USER"), user},
        };
        configuration.port = 3306;
        configuration.pdoExtension = QStringLiteral("mysql");
        configuration.displayName = QStringLiteral("MariaDB");
    } else {
        // Only "postgresql" can reach this branch. Its tag adds "-alpine", so version "16" is
        // pulled as "16-alpine", while MySQL and MariaDB use the version itself as the tag.
        tag = version + QStringLiteral("-alpine");
        repository = QStringLiteral("library/postgres");
        configuration.environment = {
            {QStringLiteral("POSTGRES_DB"), database},
            {QStringLiteral("POSTGRES_PASSWORD"), password},
            {QStringLiteral("POSTGRES_USER"), user},
        };
        configuration.port = 5432;
        configuration.pdoExtension = QStringLiteral("pgsql");
        configuration.displayName = QStringLiteral("PostgreSQL");
    }
    // The catalog reads pieces such as "+4" or a leading "." as numbers; as a tag they name no
    // image and would fail only at the pull.
    if (!core::ImageReference::isValidTag(tag)) {
        return std::nullopt;
    }
    // The reference is built on the registry host passed in, so the caller decides which host or
    // mirror the image comes from.
    configuration.imageReference
        = core::ImageReference::onRegistry(registryHost.toString(), repository, tag).toString();
    return configuration;
}

} // namespace tavolen::runtime
