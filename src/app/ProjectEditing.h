#pragma once

#include "app/ProjectCreationInput.h"
#include "app/ProjectCreationService.h"
#include "app/ProjectDirectoryAccessing.h"
#include "app/ProjectDirectoryRevealing.h"
#include "app/ProjectDomainMappingManaging.h"
#include "app/ProjectPortAllocating.h"
#include "app/ProjectSettingsInput.h"
#include "app/ProjectWorkspaceGenerator.h"
#include "core/Project.h"
#include "core/ProjectStorage.h"

#include <QDateTime>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavolen::app {

class ProjectEnvironmentChoices;
class ProjectLifecycle;
class ProjectList;

// Creating, editing, removing and showing the listed projects. Lives on the main thread with the
// list, the environment choices and the lifecycle it works with.
class ProjectEditing
{
public:
    struct Collaborators
    {
        std::shared_ptr<const core::ProjectDirectoryBookmarkManaging> bookmarkManager;
        std::shared_ptr<const ProjectPortAllocating> portAllocator;
        std::shared_ptr<const ProjectPortAllocating> httpsPortAllocator;
        std::shared_ptr<const ProjectPortAllocating> databasePortAllocator;
        std::shared_ptr<const ProjectWorkspaceGenerator> workspaceGenerator;
        std::shared_ptr<const ProjectCreationService> creationService;
        std::shared_ptr<ProjectDirectoryRevealing> directoryRevealer;
        std::shared_ptr<ProjectDomainMappingManaging> domainMappingManager;
        std::shared_ptr<ProjectDirectoryAccessing> directoryAccess;
        std::function<QDateTime()> now;
    };

    ProjectEditing(ProjectList &projects,
                   ProjectEnvironmentChoices &environments,
                   ProjectLifecycle &lifecycle,
                   Collaborators collaborators);

    // Checks the input, bookmarks the folder, allocates the ports, prepares the folder and
    // stores the new project last in the list. Throws ProjectRefusal for a refused input, or the
    // failing step's error; a project whose own save succeeded stays even when saving its custom
    // definition then fails (that failure is thrown).
    QCoro::Task<void> create(ProjectCreationInput input);
    // Applies a project's new name, domain, environment and network sharing; a running project
    // whose environment, domain or sharing changes is stopped, saved and started again. Throws
    // ProjectRefusal for a refused input, or the failing step's error, with the old record (and
    // entry page) back.
    QCoro::Task<void> updateSettings(QUuid id, ProjectSettingsInput input);
    // Removes a stopped or failed project: its hosts line, its runtime resources, its record.
    // The folder stays. Throws ProjectRefusal (ProjectNotFound, ProjectMustBeStopped) or the
    // failing step's error.
    QCoro::Task<void> remove(QUuid id);
    // Shows the project's folder; one that is missing or that nothing could show becomes the
    // lifecycle error message.
    QCoro::Task<void> reveal(QUuid id);

private:
    using ProjectEdit = std::function<core::Project(core::Project)>;

    // Stops the running project, saves the edit with the project starting and starts it again;
    // a failed save starts it with its old settings.
    QCoro::Task<void> restartWith(core::Project previous,
                                  ProjectEdit edit,
                                  std::optional<core::Environment> previousEnvironment,
                                  core::Environment newEnvironment);
    // Applies the edit to the project's record as it is now, rewriting its entry page when a
    // previous environment is given, and saves; puts everything back when the save fails.
    QCoro::Task<void> persist(QUuid id,
                              ProjectEdit edit,
                              std::optional<core::Environment> previousEnvironment,
                              core::Environment newEnvironment);

    ProjectList &m_projects;
    ProjectEnvironmentChoices &m_environments;
    ProjectLifecycle &m_lifecycle;
    Collaborators m_collaborators;
};

} // namespace tavolen::app
