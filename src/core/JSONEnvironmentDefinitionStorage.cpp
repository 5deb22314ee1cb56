/*
 * Loads and saves the user's environment definitions through readStoredList and writeStoredList at
 * the local path taken from the file URL, converting each entry with EnvironmentDefinition's
 * fromJson and toJson. The coroutines await nothing, so the file work runs before their first
 * return.
 */
#include "core/JSONEnvironmentDefinitionStorage.h"

#include "core/ApplicationDataFolder.h"
#include "core/StoredList.h"

namespace tavolen::core {

JSONEnvironmentDefinitionStorage::JSONEnvironmentDefinitionStorage(QUrl fileURL)
    : m_fileURL(std::move(fileURL))
{}

QUrl JSONEnvironmentDefinitionStorage::defaultFileURL()
{
    return QUrl::fromLocalFile(applicationDataFolder()
                               + QStringLiteral("/environment-definitions.json"));
}

QCoro::Task<QList<EnvironmentDefinition>> JSONEnvironmentDefinitionStorage::loadDefinitions()
{
    co_return readStoredList(storedFilePath(m_fileURL), &EnvironmentDefinition::fromJson);
}

QCoro::Task<void>
JSONEnvironmentDefinitionStorage::saveDefinitions(QList<EnvironmentDefinition> definitions)
{
    writeStoredList(storedFilePath(m_fileURL), definitions, &EnvironmentDefinition::toJson);
    co_return;
}

} // namespace tavolen::core
