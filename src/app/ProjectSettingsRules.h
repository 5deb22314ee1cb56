#pragma once

#include "app/ProjectSettingsInput.h"
#include "core/Environment.h"
#include "core/Project.h"

#include <QList>
#include <QString>

#include <exception>
#include <optional>

namespace tavolen::app {

// What the project settings sheet edits. Set once from the project when the sheet opens; later
// changes of the project leave it alone, so the user's edits stay.
struct ProjectSettingsForm
{
    QString name;
    QString localDomain;
    std::optional<QString> selectedEnvironmentID;
    bool lanAccessEnabled = false;

    friend bool operator==(const ProjectSettingsForm &, const ProjectSettingsForm &) = default;

    [[nodiscard]] static ProjectSettingsForm of(const core::Project &project);
};

// The settings sheet's derived values: they follow the form, the project as it is now (its state
// changes while the sheet is open) and the stored custom environment definitions.
class ProjectSettingsRules
{
public:
    ProjectSettingsRules(core::Project project,
                         ProjectSettingsForm form,
                         QList<core::EnvironmentDefinition> customDefinitions,
                         bool isSaving);

    // The custom definition of the selection: the project's own when the project's environment
    // is selected, else the first stored one with the selected identifier.
    [[nodiscard]] std::optional<core::EnvironmentDefinition> selectedDefinition() const;
    // Whether the edit touches what the running containers depend on: the domain (compared in
    // its normalised form), the environment, its custom definition or the network sharing.
    [[nodiscard]] bool changesRuntimeSettings() const;
    [[nodiscard]] bool canSave() const;
    // The value handed to the view model; none while no environment is selected.
    [[nodiscard]] std::optional<ProjectSettingsInput> input() const;

    // The one hint under the form, as a text id; null for none.
    [[nodiscard]] const char *hintKey() const;
    // The text id of the save button.
    [[nodiscard]] const char *saveActionKey() const;
    // Whether the form can be edited: not while saving, nor while the project starts or stops.
    [[nodiscard]] bool isFormEnabled() const;

    // The text id that stands for a failed save; null when the error's own text is shown.
    [[nodiscard]] static const char *errorKey(const std::exception &error);

private:
    [[nodiscard]] bool isProjectBusy() const;

    core::Project m_project;
    ProjectSettingsForm m_form;
    QList<core::EnvironmentDefinition> m_customDefinitions;
    bool m_isSaving;
};

} // namespace tavolen::app
