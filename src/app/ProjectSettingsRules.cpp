/*
 * Derives the settings sheet's state from a copy of the project, the user's form, the stored
 * custom environment definitions and whether a save is running. ProjectSettingsForm::of seeds the
 * form from the project. ProjectSettingsRules then answers, without changing anything, whether
 * saving is allowed, whether the edit touches runtime settings, which hint and button text ids
 * apply and what input to hand over. Most answers build on changesRuntimeSettings and
 * selectedDefinition.
 */
#include "app/ProjectSettingsRules.h"

#include "app/LocalDomainValidator.h"
#include "app/ProjectList.h"
#include "app/ProjectRefusal.h"

#include <QtGlobal>

namespace tavolen::app {

ProjectSettingsForm ProjectSettingsForm::of(const core::Project &project)
{
    // A project without a lanAccessEnabled value starts with sharing off, and the project's
    // environment is the initial selection.
    return ProjectSettingsForm{project.name,
                               project.localDomain,
                               project.environmentID,
                               project.lanAccessEnabled.value_or(false)};
}

ProjectSettingsRules::ProjectSettingsRules(core::Project project,
                                           ProjectSettingsForm form,
                                           QList<core::EnvironmentDefinition> customDefinitions,
                                           bool isSaving)
    : m_project(std::move(project))
    , m_form(std::move(form))
    , m_customDefinitions(std::move(customDefinitions))
    , m_isSaving(isSaving)
{}

std::optional<core::EnvironmentDefinition> ProjectSettingsRules::selectedDefinition() const
{
    const std::optional<QString> &selected = m_form.selectedEnvironmentID;
    // The project's own definition wins while its environment stays selected, even if a stored
    // definition shares the identifier.
    if (selected && *selected == m_project.environmentID && m_project.customEnvironmentDefinition) {
        return m_project.customEnvironmentDefinition;
    }
    if (selected) {
        // The first stored match is returned and later ones with the same identifier are ignored;
        // no match gives none.
        for (const core::EnvironmentDefinition &definition : m_customDefinitions) {
            if (definition.id == *selected) {
                return definition;
            }
        }
    }
    return std::nullopt;
}

bool ProjectSettingsRules::changesRuntimeSettings() const
{
    const QString domain = m_form.localDomain.trimmed();
    // A domain that does not normalise is compared as trimmed text, so it still counts as a
    // change. A valid entry that differs only in what normalisation removes counts as unchanged.
    if (LocalDomainValidator::normalizedDomain(domain).value_or(domain) != m_project.localDomain) {
        return true;
    }
    // A missing selection counts as a change, though canSave refuses it separately.
    if (!m_form.selectedEnvironmentID || *m_form.selectedEnvironmentID != m_project.environmentID) {
        return true;
    }
    if (selectedDefinition() != m_project.customEnvironmentDefinition) {
        return true;
    }
    // A missing project value compares as off, like the form's default.
    return m_form.lanAccessEnabled != m_project.lanAccessEnabled.value_or(false);
}

bool ProjectSettingsRules::isProjectBusy() const
{
    return isStartingOrStopping(m_project.state);
}

bool ProjectSettingsRules::canSave() const
{
    // Saving or a busy project blocks saving before any field is looked at.
    if (m_isSaving || isProjectBusy()) {
        return false;
    }
    const QString name = m_form.name.trimmed();
    if (name.isEmpty() || m_form.localDomain.trimmed().isEmpty() || !m_form.selectedEnvironmentID) {
        return false;
    }
    // A rename alone is enough to save; otherwise only a runtime-affecting change enables saving.
    if (name != m_project.name) {
        return true;
    }
    return changesRuntimeSettings();
}

std::optional<ProjectSettingsInput> ProjectSettingsRules::input() const
{
    if (!m_form.selectedEnvironmentID) {
        return std::nullopt;
    }
    ProjectSettingsInput input;
    input.name = m_form.name.trimmed();
    input.localDomain = m_form.localDomain.trimmed();
    // Ports come from the project, with the defaults when unset, and never from the form; the
    // runtime is always set to tavolenRuntime().
    input.hostPort = m_project.hostPort.value_or(core::defaultProjectHostPort);
    input.httpsPort = m_project.httpsPort.value_or(core::defaultProjectHTTPSPort);
    input.databasePort = m_project.databasePort;
    input.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
    input.environmentID = *m_form.selectedEnvironmentID;
    input.customEnvironmentDefinition = selectedDefinition();
    input.lanAccessEnabled = m_form.lanAccessEnabled;
    return input;
}

const char *ProjectSettingsRules::hintKey() const
{
    if (isProjectBusy()) {
        // A busy project shows the wait hint only while no save is running; during a save it shows
        // no hint.
        return m_isSaving ? nullptr : QT_TRID_NOOP("project.settings.waitForProject");
    }
    if (m_project.state.kind() == core::ProjectState::Case::Running && changesRuntimeSettings()) {
        return QT_TRID_NOOP("project.settings.restartHint");
    }
    return nullptr;
}

const char *ProjectSettingsRules::saveActionKey() const
{
    if (m_project.state.kind() == core::ProjectState::Case::Running && changesRuntimeSettings()) {
        return QT_TRID_NOOP("project.settings.saveAndRestart");
    }
    return QT_TRID_NOOP("project.settings.save");
}

bool ProjectSettingsRules::isFormEnabled() const
{
    return !m_isSaving && !isProjectBusy();
}

const char *ProjectSettingsRules::errorKey(const std::exception &error)
{
    // Only a ProjectRefusal maps to a text id; any other exception gives null, so its own message
    // is shown.
    const auto *refusal = dynamic_cast<const ProjectRefusal *>(&error);
    return refusal ? refusalTextKey(refusal->kind()) : nullptr;
}

} // namespace tavolen::app
