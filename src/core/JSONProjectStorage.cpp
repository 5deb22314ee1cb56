/*
 * Loads and saves projects through readStoredList and writeStoredList at the local path taken from
 * the file URL, using Project's fromJson and toJson; the coroutines await nothing, so the file
 * work is done before they return.
 */
#include "core/JSONProjectStorage.h"

#include "core/ApplicationDataFolder.h"
#include "core/StoredList.h"

namespace tavolen::core {

JSONProjectStorage::JSONProjectStorage(QUrl fileURL)
    : m_fileURL(std::move(fileURL))
{}

QUrl JSONProjectStorage::defaultFileURL()
{
    return QUrl::fromLocalFile(applicationDataFolder() + QStringLiteral("/projects.json"));
}

QCoro::Task<QList<Project>> JSONProjectStorage::loadProjects()
{
    co_return readStoredList(storedFilePath(m_fileURL), &Project::fromJson);
}

QCoro::Task<void> JSONProjectStorage::saveProjects(QList<Project> projects)
{
    writeStoredList(storedFilePath(m_fileURL), projects, &Project::toJson);
    co_return;
}

} // namespace tavolen::core
