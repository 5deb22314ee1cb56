/*
 * Lets additions to a shared definition storage run one after another. Each addition waits for the
 * single turn under an empty key, reloads the stored list, appends its own definitions and makes
 * the list unique. It then writes the list back when asked to or when it changed. Loads go
 * straight to the storage.
 */
#include "app/SerialEnvironmentDefinitionStorage.h"

#include <utility>

namespace tavolen::app {

SerialEnvironmentDefinitionStorage::SerialEnvironmentDefinitionStorage(
    std::shared_ptr<core::EnvironmentDefinitionStorage> storage)
    : m_storage(std::move(storage))
{}

// Loads take no turn, so a load can run while an addition sits between its read and its write and
// see the list before that write.
QCoro::Task<QList<core::EnvironmentDefinition>>
SerialEnvironmentDefinitionStorage::loadDefinitions()
{
    // The coroutine frame holds its own reference, so the storage it awaits stays alive across the
    // suspension.
    const std::shared_ptr<core::EnvironmentDefinitionStorage> storage = m_storage;
    co_return co_await storage->loadDefinitions();
}

QCoro::Task<QList<core::EnvironmentDefinition>>
SerialEnvironmentDefinitionStorage::addDefinitions(QList<core::EnvironmentDefinition> definitions,
                                                   Write write)
{
    // However this addition ends, the next one's turn comes.
    const runtime::AsyncKeyedLock::Guard turn = co_await m_turns.acquire(QString());
    const std::shared_ptr<core::EnvironmentDefinitionStorage> storage = m_storage;
    // Read inside the turn, so the list already holds what every earlier addition wrote.
    const QList<core::EnvironmentDefinition> stored = co_await storage->loadDefinitions();
    QList<core::EnvironmentDefinition> merged = stored;
    merged.append(definitions);
    QList<core::EnvironmentDefinition> unique = core::uniqueDefinitions(merged);
    // Example: stored [a, b] plus [b] comes out as [a, b], equal to the stored list, so
    // WhenChanged skips the write and Always writes it anyway.
    if (write == Write::Always || unique != stored) {
        co_await storage->saveDefinitions(unique);
    }
    co_return unique;
}

} // namespace tavolen::app
