/*
 * Drives the environments page. load lists every known definition whose templates already exist,
 * whether it is built-in, custom or from a stored manifest. createEnvironment builds a draft's
 * definition and stores it, then prepareThrowing marks it as being created, awaits the preparation
 * service and reloads. The shown creating identifier combines this model's own preparation with
 * any other one in the application. Every change passes through notifyCreatingEnvironmentID, so
 * its signal fires only when that combined value moves.
 */
#include "app/EnvironmentsViewModel.h"

#include "app/ChangeTracking.h"
#include "app/ErrorDescription.h"
#include "core/EnvironmentDefinitionBuilder.h"
#include "core/EnvironmentDefinitionCatalog.h"

#include <QSet>

namespace tavolen::app {

// Every case carries the same translated busy message; the case lets callers tell refusals apart
// without comparing text.
EnvironmentsViewModel::Error::Error(Case kind)
    : core::Error(qtTrId("environment.create.error.busy"))
    , m_case(kind)
{}

EnvironmentsViewModel::EnvironmentsViewModel(
    std::shared_ptr<SerialEnvironmentDefinitionStorage> definitionStorage,
    std::shared_ptr<const core::ComponentCatalog> componentCatalog,
    core::TavolenRuntimePaths runtimePaths,
    std::shared_ptr<EnvironmentPreparationServing> preparationService,
    std::shared_ptr<const EnvironmentPreparationActivity> preparations,
    QObject *parent)
    : QObject(parent)
    , m_definitionStorage(std::move(definitionStorage))
    , m_componentCatalog(std::move(componentCatalog))
    , m_runtimePaths(std::move(runtimePaths))
    , m_storedEnvironmentCatalog{m_runtimePaths}
    , m_preparationService(std::move(preparationService))
    , m_preparations(std::move(preparations))
{
    // Seeds the last announced value so that the first notification compares against the real
    // starting state.
    m_shownCreatingEnvironmentID = creatingEnvironmentID();
    // Another preparation starting or ending changes the combined value, so that event must reach
    // this model's signal too.
    connect(m_preparations.get(),
            &EnvironmentPreparationActivity::changed,
            this,
            &EnvironmentsViewModel::notifyCreatingEnvironmentID);
}

std::optional<QString> EnvironmentsViewModel::creatingEnvironmentID() const
{
    if (m_creatingEnvironmentID) {
        return m_creatingEnvironmentID;
    }
    return m_preparations->preparingEnvironmentID();
}

QCoro::Task<void> EnvironmentsViewModel::load()
{
    setErrorMessage(std::nullopt);
    QList<core::EnvironmentDefinition> stored;
    try {
        stored = co_await m_definitionStorage->loadDefinitions();
    } catch (const std::exception &error) {
        setErrorMessage(errorDescription(error));
        co_return;
    }

    const QList<core::StoredEnvironmentManifest> manifests = m_storedEnvironmentCatalog.manifests();
    QList<core::EnvironmentDefinition> candidates
        = core::BuiltInEnvironmentDefinitionCatalog().definitions();
    candidates.append(stored);
    for (const core::StoredEnvironmentManifest &manifest : manifests) {
        candidates.append(manifest.definition);
    }

    QList<RuntimeEnvironmentImage> images;
    for (const core::EnvironmentDefinition &definition : core::uniqueDefinitions(candidates)) {
        const std::optional<core::Environment> environment
            = definition.makeEnvironment(*m_componentCatalog);
        // A definition that the component catalog cannot turn into an environment is skipped
        // rather than failing the whole load.
        if (!environment) {
            continue;
        }
        std::optional<core::StoredEnvironmentManifest> manifest;
        for (const core::StoredEnvironmentManifest &candidate : manifests) {
            if (candidate.definition.id == definition.id) {
                manifest = candidate;
                break;
            }
        }
        RuntimeEnvironmentImage image
            = RuntimeEnvironmentImage::make(*environment, definition, manifest, m_runtimePaths);
        // Only images that report themselves as created are listed, so a definition that has not
        // been prepared stays off the page.
        if (image.isCreated()) {
            images.append(std::move(image));
        }
    }
    setImages(std::move(images));
}

QCoro::Task<QString> EnvironmentsViewModel::createEnvironment(core::EnvironmentBuildDraft draft)
{
    // Refused before anything is stored: a second creation would otherwise report success
    // without preparing anything.
    if (creatingEnvironmentID()) {
        throw Error(Error::Case::PreparationInProgress);
    }
    // Built before anything is stored, so a builder error leaves storage untouched.
    const core::EnvironmentDefinition built
        = core::EnvironmentDefinitionBuilder(m_componentCatalog).build(draft);

    std::optional<core::EnvironmentDefinition> toPrepare
        = core::BuiltInEnvironmentDefinitionCatalog().sameAs(built);
    if (!toPrepare) {
        const std::shared_ptr<SerialEnvironmentDefinitionStorage> storage = m_definitionStorage;
        QList<core::EnvironmentDefinition> additions{built};
        co_await storage->addDefinitions(std::move(additions),
                                         SerialEnvironmentDefinitionStorage::Write::Always);
        toPrepare = built;
    }
    // A failed preparation propagates to the caller; a definition stored above stays stored.
    co_await prepareThrowing(*toPrepare);
    co_return QString(toPrepare->id);
}

QCoro::Task<void> EnvironmentsViewModel::prepareThrowing(core::EnvironmentDefinition definition)
{
    // Checked again here: another preparation may have started while the definitions were
    // stored.
    if (creatingEnvironmentID()) {
        throw Error(Error::Case::PreparationInProgress);
    }
    // There is no suspension between the check and this line, so a creation started during the
    // await below finds this one busy.
    setCreatingEnvironmentID(definition.id);
    try {
        co_await m_preparationService->prepare(definition);
    } catch (...) {
        // Cleared before rethrowing, so a failed preparation does not block later ones.
        setCreatingEnvironmentID(std::nullopt);
        throw;
    }
    // Reloaded while still marked, so the new image is listed before the creating marker clears.
    co_await load();
    setCreatingEnvironmentID(std::nullopt);
}

void EnvironmentsViewModel::dismissError()
{
    setErrorMessage(std::nullopt);
}

void EnvironmentsViewModel::setImages(QList<RuntimeEnvironmentImage> images)
{
    if (storeChange(m_images, std::move(images))) {
        emit imagesChanged();
    }
}

void EnvironmentsViewModel::setErrorMessage(std::optional<QString> message)
{
    if (storeChange(m_errorMessage, std::move(message))) {
        emit errorMessageChanged();
    }
}

void EnvironmentsViewModel::setCreatingEnvironmentID(std::optional<QString> id)
{
    m_creatingEnvironmentID = std::move(id);
    notifyCreatingEnvironmentID();
}

void EnvironmentsViewModel::notifyCreatingEnvironmentID()
{
    // Example: this model finishes while another preparation of environment B is still running.
    // The combined value moves from this model's identifier to B and the signal fires, whereas a
    // change that leaves the value equal fires nothing.
    std::optional<QString> now = creatingEnvironmentID();
    if (storeChange(m_shownCreatingEnvironmentID, std::move(now))) {
        emit creatingEnvironmentIDChanged();
    }
}

} // namespace tavolen::app
