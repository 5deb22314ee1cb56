#pragma once

#include "core/ProjectStorage.h"

#include "support/CallGate.h"

#include <QStringList>

#include <exception>

namespace tavolen::testing {

// Projects kept in memory: every save is recorded and becomes what the next load reads. Loads and
// saves can be made to fail or held ("load", "save").
class FakeProjectStorage final : public core::ProjectStorage
{
public:
    QCoro::Task<QList<core::Project>> loadProjects() override;
    QCoro::Task<void> saveProjects(QList<core::Project> projects) override;

    QList<core::Project> stored;
    QList<QList<core::Project>> saves;
    std::exception_ptr loadFailure;
    std::exception_ptr saveFailure;
    CallGate gate;
    // When set, "load" and "save" are appended as they are called.
    QStringList *journal = nullptr;
};

// Custom environment definitions kept in memory, recorded like the projects.
class FakeEnvironmentDefinitionStorage final : public core::EnvironmentDefinitionStorage
{
public:
    QCoro::Task<QList<core::EnvironmentDefinition>> loadDefinitions() override;
    QCoro::Task<void> saveDefinitions(QList<core::EnvironmentDefinition> definitions) override;

    QList<core::EnvironmentDefinition> stored;
    QList<QList<core::EnvironmentDefinition>> saves;
    std::exception_ptr loadFailure;
    std::exception_ptr saveFailure;
    CallGate gate;
    QStringList *journal = nullptr;
};

} // namespace tavolen::testing
