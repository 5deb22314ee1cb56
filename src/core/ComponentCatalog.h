#pragma once

#include "core/Environment.h"

#include <QList>
#include <QString>

#include <optional>

namespace tavolen::core {

// A list of the components environments are made of, looked up by identifier.
class ComponentCatalog
{
public:
    virtual ~ComponentCatalog() = default;

    // The components, in catalog order.
    [[nodiscard]] virtual const QList<ComponentDefinition> &components() const = 0;

    // The first component with exactly this identifier.
    [[nodiscard]] std::optional<ComponentDefinition> component(QStringView id) const;

protected:
    ComponentCatalog() = default;
    ComponentCatalog(const ComponentCatalog &) = default;
    ComponentCatalog(ComponentCatalog &&) = default;
    ComponentCatalog &operator=(const ComponentCatalog &) = default;
    ComponentCatalog &operator=(ComponentCatalog &&) = default;
};

// The eight components the system ships: three web servers, PHP, three databases and Node.js.
class BuiltInComponentCatalog final : public ComponentCatalog
{
public:
    BuiltInComponentCatalog();

    [[nodiscard]] const QList<ComponentDefinition> &components() const override
    {
        return m_components;
    }

private:
    QList<ComponentDefinition> m_components;
};

} // namespace tavolen::core
