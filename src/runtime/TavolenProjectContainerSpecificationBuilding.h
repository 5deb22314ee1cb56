#pragma once

#include "core/Project.h"
#include "runtime/TavolenContainerSpecification.h"

namespace tavolen::runtime {

// Describes a project's application container.
class TavolenProjectContainerSpecificationBuilding
{
public:
    virtual ~TavolenProjectContainerSpecificationBuilding() = default;

    // Throws TavolenProjectContainerSpecificationError.
    [[nodiscard]] virtual TavolenContainerSpecification
    specification(const core::Project &project) const = 0;

protected:
    TavolenProjectContainerSpecificationBuilding() = default;
    TavolenProjectContainerSpecificationBuilding(
        const TavolenProjectContainerSpecificationBuilding &)
        = default;
    TavolenProjectContainerSpecificationBuilding(TavolenProjectContainerSpecificationBuilding &&)
        = default;
    TavolenProjectContainerSpecificationBuilding &
    operator=(const TavolenProjectContainerSpecificationBuilding &)
        = default;
    TavolenProjectContainerSpecificationBuilding &
    operator=(TavolenProjectContainerSpecificationBuilding &&)
        = default;
};

} // namespace tavolen::runtime
