#pragma once

#include "app/EnvironmentPreparationServing.h"
#include "core/Error.h"
#include "core/ProjectStorage.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <memory>
#include <optional>

namespace tavolen::testing {

// Custom definitions in memory; reading can be made to fail.
class FakeEnvironmentDefinitionStorage final : public core::EnvironmentDefinitionStorage
{
public:
    // Counts every call, failing ones included. It returns a list built from the field, so later
    // edits to definitions leave an already returned list unchanged.
    QCoro::Task<QList<core::EnvironmentDefinition>> loadDefinitions() override
    {
        ++loads;
        if (loadFailure) {
            throw core::Error(*loadFailure);
        }
        co_return QList<core::EnvironmentDefinition>(definitions);
    }
    QCoro::Task<void> saveDefinitions(QList<core::EnvironmentDefinition> saved) override
    {
        ++saves;
        definitions = std::move(saved);
        co_return;
    }

    QList<core::EnvironmentDefinition> definitions;
    std::optional<QString> loadFailure;
    int loads = 0;
    int saves = 0;
};

// Projects in memory; reading can be made to fail.
class FakeProjectStorage final : public core::ProjectStorage
{
public:
    QCoro::Task<QList<core::Project>> loadProjects() override
    {
        if (loadFailure) {
            throw core::Error(*loadFailure);
        }
        co_return QList<core::Project>(projects);
    }
    QCoro::Task<void> saveProjects(QList<core::Project> saved) override
    {
        projects = std::move(saved);
        co_return;
    }

    QList<core::Project> projects;
    std::optional<QString> loadFailure;
};

// Records the definitions it prepares; a preparation can be held until released, and can fail.
// `onPrepared` runs when a preparation succeeds (a test writes the templates there).
class FakeEnvironmentPreparation final : public app::EnvironmentPreparationServing
{
public:
    // The id is recorded first, then the call waits on the gate if hold() set one. The failure is
    // checked only after the wait, so a held preparation fails only once it is released.
    QCoro::Task<void> prepare(core::EnvironmentDefinition definition) override
    {
        prepared.append(definition.id);
        if (m_gate) {
            QFuture<void> released = m_gate->future();
            co_await released;
        }
        if (failure) {
            throw core::Error(*failure);
        }
        if (onPrepared) {
            onPrepared(definition);
        }
    }

    void hold()
    {
        m_gate = std::make_shared<QPromise<void>>();
        m_gate->start();
    }
    void release()
    {
        // std::exchange clears the gate before finishing it. A second release() therefore does
        // nothing, and a later prepare() no longer waits.
        if (const auto gate = std::exchange(m_gate, nullptr)) {
            gate->finish();
        }
    }

    QStringList prepared;
    std::optional<QString> failure;
    std::function<void(const core::EnvironmentDefinition &)> onPrepared;

private:
    std::shared_ptr<QPromise<void>> m_gate;
};

inline core::Project projectNamed(const QString &name,
                                  core::ProjectState state = core::ProjectState::stopped())
{
    core::Project project;
    project.id = QUuid::createUuid();
    project.name = name;
    project.state = std::move(state);
    return project;
}

} // namespace tavolen::testing
