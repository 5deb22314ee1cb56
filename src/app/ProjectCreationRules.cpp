/*
 * Holds the create-project sheet's form state and its form-independent rules. The form is a value
 * the sheet changes in place. changeName ties the domain to the suggestion, addCreatedDefinition
 * records environments made in the sheet and selects them, and input joins the form with the
 * caller's custom definitions. compatibleEnvironments filters by identifier prefix and serves both
 * starting and offeredEnvironments. errorKey maps a failed creation to a text id.
 */
#include "app/ProjectCreationRules.h"

#include "app/LocalDomainValidator.h"
#include "app/ProjectCreationService.h"
#include "app/ProjectRefusal.h"
#include "app/ProjectWorkspaceGenerator.h"
#include "core/ComponentCatalog.h"

#include <QtGlobal>

#include <algorithm>

namespace tavolen::app {

namespace {

// The same prefix marks an environment as compatible and decides which created definitions the
// form keeps.
const QLatin1String customPrefix{"custom-"};

// This is true when either list has an item with that id. The form uses it to avoid adding an
// environment or definition twice.
template<typename Item>
bool containsID(const QList<Item> &first, const QList<Item> &second, const QString &id)
{
    const auto hasID = [&id](const Item &item) { return item.id == id; };
    return std::any_of(first.cbegin(), first.cend(), hasID)
           || std::any_of(second.cbegin(), second.cend(), hasID);
}

} // namespace

ProjectCreationForm ProjectCreationForm::starting(const QList<core::Environment> &environments)
{
    ProjectCreationForm form;
    const QList<core::Environment> compatible
        = ProjectCreationRules::compatibleEnvironments(environments);
    if (!compatible.isEmpty()) {
        form.selectedEnvironmentID = compatible.first().id;
    }
    return form;
}

void ProjectCreationForm::changeName(const QString &newName)
{
    name = newName;
    const QString suggestion = LocalDomainValidator::suggestedDomain(newName);
    // For example, the name "Shop" suggests "shop.test", and renaming to "Shop 2" moves the domain
    // to "shop-2.test". Once the user has typed "mine.test", it no longer matches the suggestion
    // and stays.
    if (localDomain.isEmpty() || localDomain == suggestedDomain) {
        localDomain = suggestion;
    }
    // The suggestion is stored only after the comparison, so the check above uses the previous
    // suggestion.
    suggestedDomain = suggestion;
}

bool ProjectCreationForm::canCreate() const
{
    // A name or domain of only whitespace counts as empty. The domain's validity is not checked
    // here.
    return !name.trimmed().isEmpty() && !localDomain.trimmed().isEmpty() && directoryURL.has_value()
           && selectedEnvironmentID.has_value();
}

QList<core::Environment>
ProjectCreationForm::offeredEnvironments(const QList<core::Environment> &environments) const
{
    // Created environments are appended before filtering, so they follow the given ones and the
    // order is kept.
    return ProjectCreationRules::compatibleEnvironments(environments + createdEnvironments);
}

std::optional<ProjectCreationInput>
ProjectCreationForm::input(const QList<core::EnvironmentDefinition> &customDefinitions) const
{
    if (!directoryURL || !selectedEnvironmentID) {
        return std::nullopt;
    }
    ProjectCreationInput input;
    input.name = name;
    input.directoryURL = *directoryURL;
    input.localDomain = localDomain;
    input.environmentID = *selectedEnvironmentID;
    // The caller's definitions are searched first, and the first match wins. A built-in selection
    // leaves customEnvironmentDefinition empty.
    for (const QList<core::EnvironmentDefinition> *list :
         {&customDefinitions, &createdCustomDefinitions}) {
        const auto found = std::find_if(list->cbegin(), list->cend(), [this](const auto &entry) {
            return entry.id == *selectedEnvironmentID;
        });
        if (found != list->cend()) {
            input.customEnvironmentDefinition = *found;
            break;
        }
    }
    input.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
    return input;
}

void ProjectCreationForm::addCreatedDefinition(
    const core::EnvironmentDefinition &definition,
    const QList<core::Environment> &environments,
    const QList<core::EnvironmentDefinition> &customDefinitions,
    const core::ComponentCatalog &catalog)
{
    // An environment is added only when the definition resolves against the catalog and its id is
    // not already known.
    if (const std::optional<core::Environment> environment = definition.makeEnvironment(catalog)) {
        if (!containsID(environments, createdEnvironments, environment->id)) {
            createdEnvironments.append(*environment);
        }
    }
    if (definition.id.startsWith(customPrefix)
        && !containsID(customDefinitions, createdCustomDefinitions, definition.id)) {
        createdCustomDefinitions.append(definition);
    }
    // The selection changes even when nothing new was added, for example when the definition was
    // already known.
    selectedEnvironmentID = definition.id;
}

bool ProjectCreationRules::isBuiltInProjectEnvironment(const QString &id)
{
    static const QLatin1String prefixes[] = {QLatin1String("apache-php-"),
                                             QLatin1String("nginx-php-"),
                                             QLatin1String("openlitespeed-php-")};
    return std::any_of(std::cbegin(prefixes), std::cend(prefixes), [&id](auto prefix) {
        return id.startsWith(prefix);
    });
}

QList<core::Environment>
ProjectCreationRules::compatibleEnvironments(const QList<core::Environment> &environments)
{
    QList<core::Environment> compatible;
    for (const core::Environment &environment : environments) {
        if (isBuiltInProjectEnvironment(environment.id)
            || environment.id.startsWith(customPrefix)) {
            compatible.append(environment);
        }
    }
    return compatible;
}

const char *ProjectCreationRules::errorKey(const std::exception &error)
{
    // Refusals are checked first, then service errors, then workspace errors, and anything else
    // gets the generic id. QT_TRID_NOOP returns its argument unchanged.
    if (const auto *refusal = dynamic_cast<const ProjectRefusal *>(&error)) {
        return refusalTextKey(refusal->kind());
    }
    if (dynamic_cast<const ProjectCreationService::Error *>(&error)) {
        return QT_TRID_NOOP("project.create.error.environment");
    }
    if (dynamic_cast<const ProjectWorkspaceGenerator::Error *>(&error)) {
        return QT_TRID_NOOP("project.create.error.folder");
    }
    return QT_TRID_NOOP("project.create.error.generic");
}

} // namespace tavolen::app
