#pragma once

#include "app/EnvironmentPreparationActivity.h"
#include "app/EnvironmentPreparationServing.h"
#include "app/ProjectWorkspaceGenerator.h"
#include "core/Error.h"
#include "core/Project.h"
#include "runtime/DevelopmentRuntime.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

namespace tavolen::app {

// Prepares an environment by running one throw-away project built from its definition through a
// whole runtime cycle (pull, start, stop, remove resources): on the first start the runtime keeps
// the containers' root file systems as the environment's templates. Leaves nothing behind but
// those: its temporary project folder is removed on every path, and after a failure the runtime
// is asked to stop and remove the project. Holds no state; preparations may run side by side.
class LocalEnvironmentPreparationService final : public EnvironmentPreparationServing
{
public:
    // Why a preparation could not begin. Equal when the case and the text are equal.
    class Error : public core::Error
    {
    public:
        enum class Case {
            // The definition does not resolve against the built-in components.
            InvalidEnvironment,
            // The runtime cannot serve now; the description is the runtime's own reason.
            RuntimeUnavailable,
            // The runtime's resources are not installed on this computer.
            RuntimeNotInstalled,
        };

        [[nodiscard]] static Error invalidEnvironment();
        [[nodiscard]] static Error runtimeUnavailable(QString message);
        [[nodiscard]] static Error runtimeNotInstalled();

        [[nodiscard]] Case kind() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b)
        {
            return a.m_case == b.m_case && a.description() == b.description();
        }

    private:
        Error(Case kind, QString description);

        Case m_case;
    };

    // Writes the project's workspace into its folder; throws what the generator throws.
    using WorkspaceGeneration
        = std::function<void(const core::Project &project, const core::Environment &environment)>;

    // `temporaryFolder` holds the throw-away project folders.
    explicit LocalEnvironmentPreparationService(
        std::shared_ptr<runtime::DevelopmentRuntime> runtime,
        ProjectWorkspaceGenerator workspaceGenerator = {},
        std::shared_ptr<EnvironmentPreparationActivity> activity
        = EnvironmentPreparationActivity::shared(),
        QString temporaryFolder = defaultTemporaryFolder());
    LocalEnvironmentPreparationService(std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                                       WorkspaceGeneration generateWorkspace,
                                       std::shared_ptr<EnvironmentPreparationActivity> activity,
                                       QString temporaryFolder);

    [[nodiscard]] static QString defaultTemporaryFolder();

    // Throws Error, the folder's core::FileError, the workspace generator's errors and the first
    // failing runtime call's error, each unchanged.
    QCoro::Task<void> prepare(core::EnvironmentDefinition definition) override;

    // The throw-away project: "Environment Preparation" in `folder`, with the domain
    // "environment-<identifier in lower case>.test".
    [[nodiscard]] static core::Project
    preparationProject(const QUuid &id,
                       const QString &folder,
                       const core::EnvironmentDefinition &definition,
                       const QDateTime &now);

private:
    std::shared_ptr<runtime::DevelopmentRuntime> m_runtime;
    WorkspaceGeneration m_generateWorkspace;
    std::shared_ptr<EnvironmentPreparationActivity> m_activity;
    QString m_temporaryFolder;
};

} // namespace tavolen::app
