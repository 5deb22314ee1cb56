/*
 * Keeps three lists for the project sheets in step with each other. The built-in list is fixed
 * when the object is built. The available list is the built-in ones plus each custom definition
 * that yields an environment, and the ready-made list is the available ones whose stored images
 * exist. Each change to the custom definitions goes through setCustomDefinitions, which rebuilds
 * the available list and then the ready-made one, and each setter notifies only on a real change.
 * Loading and saving go through the serial definition storage and merge its answer with what is
 * held after the wait.
 */
#include "app/ProjectEnvironmentChoices.h"

#include "app/ChangeTracking.h"
#include "app/ProjectCreationRules.h"
#include "app/RuntimeEnvironmentImage.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentDefinitionBuilder.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "core/StoredEnvironmentPackage.h"
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"

#include <QHash>

#include <utility>

namespace tavolen::app {

ProjectEnvironmentChoices::ProjectEnvironmentChoices(
    const core::EnvironmentCatalog &catalog,
    std::shared_ptr<SerialEnvironmentDefinitionStorage> storage,
    std::shared_ptr<EnvironmentPreparationServing> preparation,
    core::TavolenRuntimePaths runtimePaths)
    : m_storage(std::move(storage))
    , m_preparation(std::move(preparation))
    , m_storedCatalog{std::move(runtimePaths)}
{
    // Catalog environments that ProjectCreationRules does not accept are dropped and never
    // offered.
    for (const core::Environment &environment : catalog.environments()) {
        if (ProjectCreationRules::isBuiltInProjectEnvironment(environment.id)) {
            m_builtIn.append(environment);
        }
    }
    // The available list stays the built-in list until definitions load. The ready-made list stays
    // empty until refreshReadyMade first runs.
    m_available = m_builtIn;
}

QCoro::Task<void> ProjectEnvironmentChoices::loadCustomDefinitions(QList<core::Project> projects)
{
    // Definitions carried by several projects may repeat here; the storage receives them as they
    // are.
    QList<core::EnvironmentDefinition> carried;
    for (const core::Project &project : std::as_const(projects)) {
        if (project.customEnvironmentDefinition) {
            carried.append(*project.customEnvironmentDefinition);
        }
    }
    const std::shared_ptr<SerialEnvironmentDefinitionStorage> storage = m_storage;
    QList<core::EnvironmentDefinition> stored = co_await storage->addDefinitions(
        std::move(carried), SerialEnvironmentDefinitionStorage::Write::WhenChanged);
    setCustomDefinitions(std::move(stored));
}

QCoro::Task<void> ProjectEnvironmentChoices::saveCustomDefinition(
    std::optional<core::EnvironmentDefinition> definition)
{
    if (!definition) {
        co_return;
    }
    // The held definitions plus the new one go to the storage, which is told to write always.
    QList<core::EnvironmentDefinition> additions = m_customDefinitions;
    additions.append(*definition);
    const std::shared_ptr<SerialEnvironmentDefinitionStorage> storage = m_storage;
    const QList<core::EnvironmentDefinition> stored = co_await storage->addDefinitions(
        std::move(additions), SerialEnvironmentDefinitionStorage::Write::Always);
    // Definitions saved by another call during the wait stay listed.
    QList<core::EnvironmentDefinition> current = m_customDefinitions;
    current.append(stored);
    // The storage's answer repeats definitions already held, so the merge is deduplicated before
    // it is stored.
    setCustomDefinitions(core::uniqueDefinitions(current));
}

QCoro::Task<core::EnvironmentDefinition>
ProjectEnvironmentChoices::create(core::EnvironmentBuildDraft draft)
{
    const core::EnvironmentDefinitionBuilder builder(
        std::make_shared<const core::BuiltInComponentCatalog>());
    const core::EnvironmentDefinition built = builder.build(draft);
    // A draft that equals a built-in definition becomes that built-in one. Only identifiers
    // starting with "custom-" are stored, and built-in matches are only prepared.
    const core::EnvironmentDefinition definition
        = core::BuiltInEnvironmentDefinitionCatalog().sameAs(built).value_or(built);
    if (definition.id.startsWith(QLatin1String("custom-"))) {
        co_await saveCustomDefinition(definition);
    }
    const std::shared_ptr<EnvironmentPreparationServing> preparation = m_preparation;
    co_await preparation->prepare(definition);
    // Runs after preparation, so the images just prepared can count as ready.
    refreshReadyMade();
    co_return definition;
}

void ProjectEnvironmentChoices::refreshReadyMade()
{
    QHash<QString, core::StoredEnvironmentManifest> manifests;
    // The first manifest for each definition id wins; later ones with the same id are ignored.
    for (const core::StoredEnvironmentManifest &manifest : m_storedCatalog.manifests()) {
        if (!manifests.contains(manifest.definition.id)) {
            manifests.insert(manifest.definition.id, manifest);
        }
    }
    QList<core::Environment> ready;
    for (const core::Environment &environment : std::as_const(m_available)) {
        const auto manifest = manifests.constFind(environment.id);
        // An environment is ready only with a manifest and a created image. The result keeps
        // m_available's order.
        if (manifest != manifests.cend()
            && RuntimeEnvironmentImage::make(
                   environment, manifest->definition, *manifest, m_storedCatalog.runtimePaths)
                   .isCreated()) {
            ready.append(environment);
        }
    }
    setReadyMade(std::move(ready));
}

bool ProjectEnvironmentChoices::usesDatabase(
    const QString &environmentID,
    const std::optional<core::EnvironmentDefinition> &definition) const
{
    // With a definition, environmentID is ignored. Components unknown to the built-in catalog are
    // skipped, so a definition with none known has no database.
    if (definition) {
        const core::BuiltInComponentCatalog catalog;
        for (const core::EnvironmentComponentSelection &selection : definition->components) {
            const std::optional<core::ComponentDefinition> component
                = catalog.component(selection.componentID);
            if (component && component->kind == core::EnvironmentService::Kind::Database) {
                return true;
            }
        }
        return false;
    }
    // Without a definition the id is looked up among the available environments. An unknown id has
    // no database.
    for (const core::Environment &environment : m_available) {
        if (environment.id == environmentID) {
            for (const core::EnvironmentService &service : environment.services) {
                if (service.kind == core::EnvironmentService::Kind::Database) {
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

std::optional<core::Environment> ProjectEnvironmentChoices::resolve(
    const QString &environmentID,
    const std::optional<core::EnvironmentDefinition> &definition) const
{
    if (definition) {
        // A definition whose id differs from the chosen id resolves to none, even when the runtime
        // supports it.
        if (definition->id != environmentID
            || !runtime::TavolenProjectContainerSpecificationBuilder::supports(*definition)) {
            return std::nullopt;
        }
        // makeEnvironment may itself give none, which resolve passes on.
        return definition->makeEnvironment(core::BuiltInComponentCatalog());
    }
    for (const core::Environment &environment : m_available) {
        if (environment.id == environmentID) {
            return environment;
        }
    }
    return std::nullopt;
}

void ProjectEnvironmentChoices::setCustomDefinitions(QList<core::EnvironmentDefinition> definitions)
{
    // Notifies only when the definitions changed, but the available and ready-made lists are
    // rebuilt on every call; their own setters notify only on a change.
    if (storeChange(m_customDefinitions, std::move(definitions))) {
        emit customDefinitionsChanged();
    }
    QList<core::Environment> available = m_builtIn;
    const core::BuiltInComponentCatalog catalog;
    for (const core::EnvironmentDefinition &definition : std::as_const(m_customDefinitions)) {
        // A definition that yields no environment is left out of the available list but stays
        // among the custom definitions.
        if (std::optional<core::Environment> environment = definition.makeEnvironment(catalog)) {
            available.append(std::move(*environment));
        }
    }
    setAvailable(std::move(available));
    refreshReadyMade();
}

void ProjectEnvironmentChoices::setAvailable(QList<core::Environment> environments)
{
    if (storeChange(m_available, std::move(environments))) {
        emit availableChanged();
    }
}

void ProjectEnvironmentChoices::setReadyMade(QList<core::Environment> environments)
{
    if (storeChange(m_readyMade, std::move(environments))) {
        emit readyMadeChanged();
    }
}

} // namespace tavolen::app
