#pragma once

#include "core/Environment.h"
#include "core/Project.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace tavolen::core {

// Reads and writes the whole list of projects.
class ProjectStorage
{
public:
    virtual ~ProjectStorage() = default;

    virtual QCoro::Task<QList<Project>> loadProjects() = 0;
    virtual QCoro::Task<void> saveProjects(QList<Project> projects) = 0;
};

// Reads and writes the whole list of the user's custom environment definitions.
class EnvironmentDefinitionStorage
{
public:
    virtual ~EnvironmentDefinitionStorage() = default;

    virtual QCoro::Task<QList<EnvironmentDefinition>> loadDefinitions() = 0;
    virtual QCoro::Task<void> saveDefinitions(QList<EnvironmentDefinition> definitions) = 0;
};

// Turns a project folder into bookmark bytes that can be stored with the project, and those bytes
// back into the folder's URL.
class ProjectDirectoryBookmarkManaging
{
public:
    virtual ~ProjectDirectoryBookmarkManaging() = default;

    [[nodiscard]] virtual QByteArray bookmarkData(const QUrl &folderURL) const = 0;
    [[nodiscard]] virtual ResolvedProjectDirectory
    resolveBookmarkData(const QByteArray &bookmarkData) const = 0;
};

} // namespace tavolen::core
