/*
 * Lets GoogleTest print the database configuration and the container specification field by field:
 * each PrintTo streams the fields through QDebug into a QString and writes that out as a
 * std::string.
 */
#pragma once

#include "runtime/TavolenContainerSpecification.h"
#include "runtime/TavolenDatabaseConfiguration.h"

#include <QDebug>

#include <ostream>

// GoogleTest printers for the runtime's records, so failures show their fields.
namespace tavolen::runtime {

inline void PrintTo(const TavolenDatabaseConfiguration &configuration, std::ostream *out)
{
    QString text;
    QDebug(&text) << configuration.componentID << configuration.version
                  << configuration.imageReference << configuration.environment << configuration.port
                  << configuration.pdoExtension << configuration.displayName;
    *out << text.toStdString();
}

inline void PrintTo(const TavolenContainerSpecification &specification, std::ostream *out)
{
    QString text;
    QDebug(&text) << specification.id << specification.imageReference
                  << specification.arguments.value_or(QStringList{QStringLiteral("(absent)")})
                  << specification.environment << specification.sharedDirectory.value_or(QUrl())
                  << specification.guestDirectory << specification.cpus
                  << specification.memoryInBytes << specification.rootFileSystemSizeInBytes
                  << specification.networking << specification.templateKey
                  << specification.requiresPreparation
                  << specification.environmentDefinition.has_value()
                  << specification.environmentComponentRole.has_value();
    *out << text.toStdString();
}

} // namespace tavolen::runtime
