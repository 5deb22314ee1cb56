/*
 * Declares the interface that turns a core::Project into the TavolenContainerSpecification for its
 * application container, and a RegistryHostSource callable that yields a host string each time it
 * is invoked. Implementations override specification() and report failure by throwing rather than
 * returning an empty value.
 */
#pragma once

#include "core/Project.h"
#include "runtime/TavolenContainerSpecification.h"

#include <QString>

#include <functional>

namespace tavolen::runtime {

// Where the registry host comes from, asked whenever image references are made.
using RegistryHostSource = std::function<QString()>;

// Describes a project's application container.
class TavolenProjectContainerSpecificationBuilding
{
public:
    virtual ~TavolenProjectContainerSpecificationBuilding() = default;

    // Throws TavolenProjectContainerSpecificationError.
    [[nodiscard]] virtual TavolenContainerSpecification
    specification(const core::Project &project) const = 0;

protected:
    // Construction, copying and moving are protected, so code can only create or assign a derived
    // builder, never a bare base object.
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
