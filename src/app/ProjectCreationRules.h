#pragma once

#include "app/ProjectCreationInput.h"
#include "core/Environment.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

namespace tavolen::core {
class ComponentCatalog;
}

namespace tavolen::app {

// What the create-project sheet holds: the fields as typed, the last suggested domain, the chosen
// folder and environment, and the environments created from the sheet. Lives as long as the
// sheet.
struct ProjectCreationForm
{
    QString name;
    QString localDomain;
    QString suggestedDomain;
    std::optional<QUrl> directoryURL;
    std::optional<QString> selectedEnvironmentID;
    QList<core::Environment> createdEnvironments;
    QList<core::EnvironmentDefinition> createdCustomDefinitions;

    friend bool operator==(const ProjectCreationForm &, const ProjectCreationForm &) = default;

    // An empty form with the first compatible environment of `environments` selected.
    [[nodiscard]] static ProjectCreationForm starting(const QList<core::Environment> &environments);

    // The user changed the name: the domain follows the suggestion for it until the user types a
    // domain of their own.
    void changeName(const QString &newName);
    // Whether the create button may be pressed (the sheet adds "not while creating").
    [[nodiscard]] bool canCreate() const;
    // The picker's entries: the compatible ones of `environments` followed by those created here.
    [[nodiscard]] QList<core::Environment>
    offeredEnvironments(const QList<core::Environment> &environments) const;
    // The value handed to the view model: name and domain as typed, the custom definition of the
    // selection looked up in `customDefinitions` and then in those created here. None without a
    // folder or a selection.
    [[nodiscard]] std::optional<ProjectCreationInput>
    input(const QList<core::EnvironmentDefinition> &customDefinitions) const;
    // A definition came back from the create-environment sheet: its environment and (when custom)
    // the definition are added unless already known, and it becomes the selection.
    void addCreatedDefinition(const core::EnvironmentDefinition &definition,
                              const QList<core::Environment> &environments,
                              const QList<core::EnvironmentDefinition> &customDefinitions,
                              const core::ComponentCatalog &catalog);
};

// The create-project sheet's rules that do not depend on its form.
struct ProjectCreationRules
{
    ProjectCreationRules() = delete;

    // Whether a built-in environment can serve a project: its identifier starts with
    // "apache-php-", "nginx-php-" or "openlitespeed-php-".
    [[nodiscard]] static bool isBuiltInProjectEnvironment(const QString &id);
    // The environments a project may use, in their order: the built-in ones above and those whose
    // identifier starts with "custom-".
    [[nodiscard]] static QList<core::Environment>
    compatibleEnvironments(const QList<core::Environment> &environments);
    // The text id shown for a failed creation; the error's own text is never shown.
    [[nodiscard]] static const char *errorKey(const std::exception &error);
};

} // namespace tavolen::app
