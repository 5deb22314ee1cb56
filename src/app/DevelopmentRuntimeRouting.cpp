/*
 * Implements both routers the same way. Each keeps the one runtime pointer it was built with and
 * returns it for any identifier without reading the identifier, so every project routed through
 * one router shares that runtime object.
 */
#include "app/DevelopmentRuntimeRouting.h"

namespace tavolen::app {

FixedDevelopmentRuntimeRouter::FixedDevelopmentRuntimeRouter(
    std::shared_ptr<runtime::DevelopmentRuntime> developmentRuntime)
    : m_developmentRuntime(std::move(developmentRuntime))
{}

std::shared_ptr<runtime::DevelopmentRuntime>
FixedDevelopmentRuntimeRouter::runtime(const core::DevelopmentRuntimeID &) const
{
    return m_developmentRuntime;
}

BuiltInDevelopmentRuntimeRouter::BuiltInDevelopmentRuntimeRouter(
    std::shared_ptr<runtime::DevelopmentRuntime> tavolenRuntime)
    : m_tavolenRuntime(std::move(tavolenRuntime))
{}

std::shared_ptr<runtime::DevelopmentRuntime>
BuiltInDevelopmentRuntimeRouter::runtime(const core::DevelopmentRuntimeID &) const
{
    return m_tavolenRuntime;
}

} // namespace tavolen::app
