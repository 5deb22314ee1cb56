#pragma once

#include "app/EnvironmentPreparationServing.h"
#include "app/SerialEnvironmentDefinitionStorage.h"
#include "core/EnvironmentCatalog.h"
#include "core/Project.h"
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

// The environments the project sheets offer: the built-in ones a project can use, the custom
// definitions stored or carried by projects, and those of them whose disk images are ready.
// Lives on the main thread; an equal value is stored without notifying.
class ProjectEnvironmentChoices final : public QObject
{
    Q_OBJECT

public:
    ProjectEnvironmentChoices(const core::EnvironmentCatalog &catalog,
                              std::shared_ptr<SerialEnvironmentDefinitionStorage> storage,
                              std::shared_ptr<EnvironmentPreparationServing> preparation,
                              core::TavolenRuntimePaths runtimePaths);

    [[nodiscard]] const QList<core::Environment> &available() const { return m_available; }
    [[nodiscard]] const QList<core::Environment> &readyMade() const { return m_readyMade; }
    [[nodiscard]] const QList<core::EnvironmentDefinition> &customDefinitions() const
    {
        return m_customDefinitions;
    }

    // The stored custom definitions merged with those the projects carry, written back when the
    // projects carried new ones. Throws the storage's errors, with the lists unchanged.
    QCoro::Task<void> loadCustomDefinitions(QList<core::Project> projects);
    // Adds a custom definition unless one with its identifier is there; writes the file always,
    // with what other parts of the application stored meanwhile.
    QCoro::Task<void> saveCustomDefinition(std::optional<core::EnvironmentDefinition> definition);
    // Builds a definition from the draft (a built-in one when it matches one exactly), stores it
    // when it is custom and prepares it. Throws the builder's, the storage's or the
    // preparation's error.
    QCoro::Task<core::EnvironmentDefinition> create(core::EnvironmentBuildDraft draft);
    // The available environments whose stored package holds every disk image they need.
    void refreshReadyMade();

    [[nodiscard]] bool
    usesDatabase(const QString &environmentID,
                 const std::optional<core::EnvironmentDefinition> &definition) const;
    // The environment of an identifier and an optional custom definition, as the sheets chose
    // them; none when it does not resolve or the runtime cannot run it.
    [[nodiscard]] std::optional<core::Environment>
    resolve(const QString &environmentID,
            const std::optional<core::EnvironmentDefinition> &definition) const;

signals:
    void availableChanged();
    void readyMadeChanged();
    void customDefinitionsChanged();

private:
    // Sets the definitions and rebuilds the available and ready-made lists from them.
    void setCustomDefinitions(QList<core::EnvironmentDefinition> definitions);
    void setAvailable(QList<core::Environment> environments);
    void setReadyMade(QList<core::Environment> environments);

    std::shared_ptr<SerialEnvironmentDefinitionStorage> m_storage;
    std::shared_ptr<EnvironmentPreparationServing> m_preparation;
    core::StoredEnvironmentCatalog m_storedCatalog;
    QList<core::Environment> m_builtIn;
    QList<core::Environment> m_available;
    QList<core::Environment> m_readyMade;
    QList<core::EnvironmentDefinition> m_customDefinitions;
};

} // namespace tavolen::app
