/*
 * Resolves a project's environment and writes its workspace. A custom definition is tried against
 * the built-in components first, then the catalog's environment for environmentID. The project,
 * the environment and the workspace result are returned together.
 */
#include "app/ProjectCreationService.h"

#include "core/ComponentCatalog.h"

namespace tavolen::app {

// Every case carries this one fixed English text.
ProjectCreationService::Error::Error(Case kind)
    : core::Error(QStringLiteral("The operation could not be completed (environmentNotFound)."))
    , m_case(kind)
{}

ProjectCreationService::ProjectCreationService(
    std::shared_ptr<const core::EnvironmentCatalog> environmentCatalog,
    std::shared_ptr<const ProjectWorkspaceGenerator> workspaceGenerator)
    : m_environmentCatalog(std::move(environmentCatalog))
    , m_workspaceGenerator(std::move(workspaceGenerator))
{}

core::ProjectCreationResult ProjectCreationService::create(const core::Project &project) const
{
    std::optional<core::Environment> environment;
    if (project.customEnvironmentDefinition) {
        environment
            = project.customEnvironmentDefinition->makeEnvironment(core::BuiltInComponentCatalog());
    }
    // A custom definition that does not resolve falls back to the catalog rather than failing at
    // once.
    if (!environment) {
        environment = m_environmentCatalog->environment(project.environmentID);
    }
    if (!environment) {
        throw Error(Error::Case::EnvironmentNotFound);
    }
    core::ProjectWorkspaceGenerationResult workspace
        = m_workspaceGenerator->generateNative(project, *environment);
    return {project, std::move(*environment), std::move(workspace)};
}

} // namespace tavolen::app
