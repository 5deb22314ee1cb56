/*
 * Derives an application specification that carries the connection settings of the project's
 * database container.
 */
#include "runtime/TavolenContainerSpecification.h"

namespace tavolen::runtime {

TavolenContainerSpecification TavolenContainerSpecification::withDatabaseHost(
    const QString &host, const TavolenDatabaseConfiguration &configuration) const
{
    TavolenContainerSpecification specification = *this;
    // The whole environment is replaced, not merged. The QMap keeps the names sorted, and the port
    // is written in decimal, so 5432 becomes "5432".
    specification.environment = {
        {QStringLiteral("DB_DATABASE"), TavolenDatabaseConfiguration::databaseName.toString()},
        {QStringLiteral("DB_DRIVER"), configuration.componentID},
        {QStringLiteral("DB_DISPLAY_NAME"), configuration.displayName},
        {QStringLiteral("DB_HOST"), host},
        {QStringLiteral("DB_PASSWORD"), TavolenDatabaseConfiguration::userPassword.toString()},
        {QStringLiteral("DB_PORT"), QString::number(configuration.port)},
        {QStringLiteral("DB_USERNAME"), TavolenDatabaseConfiguration::userName.toString()},
    };
    return specification;
}

} // namespace tavolen::runtime
