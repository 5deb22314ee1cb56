#pragma once

#include "app/EnvironmentPreparationActivity.h"
#include "app/EnvironmentPreparationServing.h"
#include "app/RuntimeEnvironmentImage.h"
#include "app/SerialEnvironmentDefinitionStorage.h"
#include "core/ComponentCatalog.h"
#include "core/Error.h"
#include "core/ProjectStorage.h"
#include "core/StoredEnvironmentCatalog.h"
#include "core/TavolenRuntimePaths.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavolen::app {

// The model of the environments page: lists the environments whose templates are ready in the
// runtime directory, turns a composed draft into a definition (stored when it is new) and
// prepares it, one preparation at a time in the whole application: a preparation that another
// model or screen started counts as its own. Main thread only; whoever awaits one of its tasks
// keeps it alive until the task ends.
class EnvironmentsViewModel : public QObject
{
    Q_OBJECT

public:
    // A creation refused because another preparation is still running.
    class Error : public core::Error
    {
    public:
        enum class Case { PreparationInProgress };

        explicit Error(Case kind);

        [[nodiscard]] Case kind() const noexcept { return m_case; }

    private:
        Case m_case;
    };

    EnvironmentsViewModel(std::shared_ptr<SerialEnvironmentDefinitionStorage> definitionStorage,
                          std::shared_ptr<const core::ComponentCatalog> componentCatalog,
                          core::TavolenRuntimePaths runtimePaths,
                          std::shared_ptr<EnvironmentPreparationServing> preparationService,
                          std::shared_ptr<const EnvironmentPreparationActivity> preparations,
                          QObject *parent = nullptr);

    [[nodiscard]] const QList<RuntimeEnvironmentImage> &images() const { return m_images; }
    [[nodiscard]] const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // The environment this model prepares, else the one any other preparation prepares.
    [[nodiscard]] std::optional<QString> creatingEnvironmentID() const;

    // Rebuilds `images`; never fails. A custom definitions file that cannot be read sets
    // `errorMessage` and keeps the old list.
    QCoro::Task<void> load();
    // Builds the draft's definition, stores it unless a built-in one has the same components,
    // prepares it and returns its identifier. Throws the builder's, the storage's and the
    // preparation's errors, and Error when another preparation runs.
    QCoro::Task<QString> createEnvironment(core::EnvironmentBuildDraft draft);
    void dismissError();

signals:
    void imagesChanged();
    void errorMessageChanged();
    void creatingEnvironmentIDChanged();

private:
    QCoro::Task<void> prepareThrowing(core::EnvironmentDefinition definition);
    void setImages(QList<RuntimeEnvironmentImage> images);
    void setErrorMessage(std::optional<QString> message);
    void setCreatingEnvironmentID(std::optional<QString> id);
    // Notifies when `creatingEnvironmentID` differs from what was last notified.
    void notifyCreatingEnvironmentID();

    std::shared_ptr<SerialEnvironmentDefinitionStorage> m_definitionStorage;
    std::shared_ptr<const core::ComponentCatalog> m_componentCatalog;
    core::TavolenRuntimePaths m_runtimePaths;
    core::StoredEnvironmentCatalog m_storedEnvironmentCatalog;
    std::shared_ptr<EnvironmentPreparationServing> m_preparationService;
    std::shared_ptr<const EnvironmentPreparationActivity> m_preparations;
    QList<RuntimeEnvironmentImage> m_images;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_creatingEnvironmentID;
    // What `creatingEnvironmentIDChanged` last announced.
    std::optional<QString> m_shownCreatingEnvironmentID;
};

} // namespace tavolen::app
