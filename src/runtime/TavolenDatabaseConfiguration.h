#pragma once

#include "core/Environment.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

namespace tavolen::runtime {

// The identifiers of the database components a project's environment may hold.
struct DatabaseComponentID
{
    DatabaseComponentID() = delete;

    // "mysql", "mariadb" and "postgresql"; built once, on first use.
    [[nodiscard]] static const QSet<QString> &all();
};

// What the runtime needs to run a project's one database and to connect PHP to it.
struct TavolenDatabaseConfiguration
{
    // The fixed database, user and password every database container is created with.
    static constexpr QStringView databaseName = u"tavolen";
    static constexpr QStringView userName = u"tavolen";
    static constexpr QStringView userPassword = u"quelbar";

    QString componentID;
    // As written in the environment definition.
    QString version;
    QString imageReference;
    // The variables with which the image creates its database, user and passwords.
    QMap<QString, QString> environment;
    qint64 port = 0;
    // The PHP PDO driver: "mysql" or "pgsql".
    QString pdoExtension;
    QString displayName;

    friend bool operator==(const TavolenDatabaseConfiguration &,
                           const TavolenDatabaseConfiguration &)
        = default;

    // The configuration of the definition's one database, its image on `registryHost`; nothing
    // when the definition holds no database, several, one without a version, one whose version
    // the database catalog does not list, or one whose version cannot be an image tag.
    [[nodiscard]] static std::optional<TavolenDatabaseConfiguration>
    resolve(const core::EnvironmentDefinition &definition, QStringView registryHost);
};

} // namespace tavolen::runtime
