#pragma once

#include "core/Project.h"
#include "runtime/DevelopmentRuntime.h"

#include <memory>

namespace tavolen::app {

// Answers which runtime runs a project, by the project's runtime identifier.
class DevelopmentRuntimeRouting
{
public:
    virtual ~DevelopmentRuntimeRouting() = default;

    [[nodiscard]] virtual std::shared_ptr<runtime::DevelopmentRuntime>
    runtime(const core::DevelopmentRuntimeID &id) const = 0;

protected:
    DevelopmentRuntimeRouting() = default;
    DevelopmentRuntimeRouting(const DevelopmentRuntimeRouting &) = default;
    DevelopmentRuntimeRouting &operator=(const DevelopmentRuntimeRouting &) = default;
};

// Routes every identifier to the one runtime it was given.
class FixedDevelopmentRuntimeRouter final : public DevelopmentRuntimeRouting
{
public:
    explicit FixedDevelopmentRuntimeRouter(
        std::shared_ptr<runtime::DevelopmentRuntime> developmentRuntime);

    [[nodiscard]] std::shared_ptr<runtime::DevelopmentRuntime>
    runtime(const core::DevelopmentRuntimeID &id) const override;

private:
    std::shared_ptr<runtime::DevelopmentRuntime> m_developmentRuntime;
};

// Routes every identifier to the built-in runtime: in the application, the forwarding runtime of
// the runtime service, "tavolen-runtime".
class BuiltInDevelopmentRuntimeRouter final : public DevelopmentRuntimeRouting
{
public:
    explicit BuiltInDevelopmentRuntimeRouter(
        std::shared_ptr<runtime::DevelopmentRuntime> tavolenRuntime);

    [[nodiscard]] std::shared_ptr<runtime::DevelopmentRuntime>
    runtime(const core::DevelopmentRuntimeID &id) const override;

private:
    std::shared_ptr<runtime::DevelopmentRuntime> m_tavolenRuntime;
};

} // namespace tavolen::app
