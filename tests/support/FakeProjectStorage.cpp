/*
 * Project and environment-definition storage kept in memory. Each load or save notes itself in the
 * journal, waits at the CallGate, and then either rethrows the set failure or acts on `stored`.
 * Saves also append to `saves`. The two storages share gate names ("load", "save") but journal
 * different words.
 */
#include "support/FakeProjectStorage.h"

namespace tavolen::testing {

QCoro::Task<QList<core::Project>> FakeProjectStorage::loadProjects()
{
    if (journal) {
        journal->append(QStringLiteral("load"));
    }
    co_await gate.pass(QStringLiteral("load"));
    if (loadFailure) {
        std::rethrow_exception(loadFailure);
    }
    // A copy, so later changes to `stored` do not reach an earlier caller.
    co_return QList<core::Project>(stored);
}

QCoro::Task<void> FakeProjectStorage::saveProjects(QList<core::Project> projects)
{
    if (journal) {
        journal->append(QStringLiteral("save"));
    }
    co_await gate.pass(QStringLiteral("save"));
    if (saveFailure) {
        std::rethrow_exception(saveFailure);
    }
    // Reached only when the save succeeds, so a failed save leaves both `saves` and `stored`
    // unchanged.
    saves.append(projects);
    stored = std::move(projects);
}

QCoro::Task<QList<core::EnvironmentDefinition>> FakeEnvironmentDefinitionStorage::loadDefinitions()
{
    if (journal) {
        // Journaled as "loadDefinitions", yet gated as "load".
        journal->append(QStringLiteral("loadDefinitions"));
    }
    co_await gate.pass(QStringLiteral("load"));
    if (loadFailure) {
        std::rethrow_exception(loadFailure);
    }
    co_return QList<core::EnvironmentDefinition>(stored);
}

QCoro::Task<void>
FakeEnvironmentDefinitionStorage::saveDefinitions(QList<core::EnvironmentDefinition> definitions)
{
    if (journal) {
        journal->append(QStringLiteral("saveDefinitions"));
    }
    co_await gate.pass(QStringLiteral("save"));
    if (saveFailure) {
        std::rethrow_exception(saveFailure);
    }
    saves.append(definitions);
    stored = std::move(definitions);
}

} // namespace tavolen::testing
