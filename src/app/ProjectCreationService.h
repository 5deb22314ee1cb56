#pragma once

#include "app/ProjectWorkspaceGenerator.h"
#include "core/EnvironmentCatalog.h"
#include "core/Error.h"
#include "core/Project.h"

#include <memory>

namespace tavolen::app {

// Turns a new project into a ready folder: resolves the project's environment and prepares the
// folder's workspace and entry page. Stores nothing.
class ProjectCreationService
{
public:
    // The project's environment resolves to nothing. No text of its own: the create-project
    // sheet shows its environment message for it.
    class Error : public core::Error
    {
    public:
        enum class Case { EnvironmentNotFound };

        explicit Error(Case kind);

        [[nodiscard]] Case kind() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b) noexcept
        {
            return a.m_case == b.m_case;
        }

    private:
        Case m_case;
    };

    ProjectCreationService(std::shared_ptr<const core::EnvironmentCatalog> environmentCatalog,
                           std::shared_ptr<const ProjectWorkspaceGenerator> workspaceGenerator);

    // The project's custom definition when it resolves against the built-in components, else the
    // catalog's environment of its identifier. Throws Error before touching the folder, or the
    // workspace generator's errors.
    [[nodiscard]] core::ProjectCreationResult create(const core::Project &project) const;

private:
    std::shared_ptr<const core::EnvironmentCatalog> m_environmentCatalog;
    std::shared_ptr<const ProjectWorkspaceGenerator> m_workspaceGenerator;
};

} // namespace tavolen::app
