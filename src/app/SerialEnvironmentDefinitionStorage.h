#pragma once

#include "core/Environment.h"
#include "core/ProjectStorage.h"
#include "runtime/AsyncKeyedLock.h"

#include <QList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tavolen::app {

// The custom environment definitions as every part of the application changes them: additions
// take turns, and each reads the stored list when its turn comes and writes it back with its own
// definitions, so overlapping saves keep one another's definitions. The application shares one
// per storage between every model that saves. Main thread only; whoever awaits one of its tasks
// keeps it alive until the task ends.
class SerialEnvironmentDefinitionStorage
{
public:
    enum class Write { Always, WhenChanged };

    explicit SerialEnvironmentDefinitionStorage(
        std::shared_ptr<core::EnvironmentDefinitionStorage> storage);

    // The stored list as it is now. Throws the storage's errors.
    QCoro::Task<QList<core::EnvironmentDefinition>> loadDefinitions();
    // In its turn: the stored list followed by `definitions`, made unique (a stored definition
    // keeps its place and wins over one with its identifier), is written back, with `WhenChanged`
    // only when it differs from the stored list. Returns that list. Throws the storage's errors;
    // the stored list is then as it was, and the next addition takes its turn.
    QCoro::Task<QList<core::EnvironmentDefinition>>
    addDefinitions(QList<core::EnvironmentDefinition> definitions, Write write);

private:
    std::shared_ptr<core::EnvironmentDefinitionStorage> m_storage;
    // One addition at a time.
    runtime::AsyncKeyedLock m_turns;
};

} // namespace tavolen::app
