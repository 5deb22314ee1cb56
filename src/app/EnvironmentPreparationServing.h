#pragma once

#include "core/Environment.h"

#include <qcoro/qcorotask.h>

namespace tavolen::app {

// Prepares an environment so that projects can start from it: its containers' root file systems
// end up as templates in the environment's stored package.
class EnvironmentPreparationServing
{
public:
    virtual ~EnvironmentPreparationServing() = default;

    virtual QCoro::Task<void> prepare(core::EnvironmentDefinition definition) = 0;

protected:
    EnvironmentPreparationServing() = default;
    EnvironmentPreparationServing(const EnvironmentPreparationServing &) = default;
    EnvironmentPreparationServing &operator=(const EnvironmentPreparationServing &) = default;
};

} // namespace tavolen::app
