#pragma once

#include "core/ComponentCatalog.h"
#include "core/Environment.h"
#include "core/Error.h"

#include <QList>
#include <QString>

#include <memory>

namespace tavolen::core {

// Turns the components a user composed into a custom environment definition, after checking
// them against a component catalog: known components, accepted versions, one web server, at most
// one database and at least one application runtime.
class EnvironmentDefinitionBuilder
{
public:
    // Why a composition was refused. Two errors are equal when they are the same case.
    class Error : public core::Error
    {
    public:
        enum class Kind {
            DuplicateComponent,
            UnknownComponent,
            VersionRequired,
            VersionNotSupported,
            RequiresSingleWebServer,
            RequiresSingleDatabase,
            RequiresApplicationRuntime,
        };

        explicit Error(Kind kind);

        [[nodiscard]] Kind kind() const noexcept { return m_kind; }

        friend bool operator==(const Error &left, const Error &right) noexcept
        {
            return left.m_kind == right.m_kind;
        }

    private:
        Kind m_kind;
    };

    explicit EnvironmentDefinitionBuilder(std::shared_ptr<const ComponentCatalog> componentCatalog);

    [[nodiscard]] const ComponentCatalog &componentCatalog() const { return *m_componentCatalog; }

    // The custom definition for the draft, its components in catalog order; throws Error.
    [[nodiscard]] EnvironmentDefinition build(const EnvironmentBuildDraft &draft) const;

private:
    [[nodiscard]] static QString identifier(const QList<EnvironmentComponentSelection> &selections);

    std::shared_ptr<const ComponentCatalog> m_componentCatalog;
};

[[nodiscard]] size_t qHash(const EnvironmentDefinitionBuilder::Error &error,
                           size_t seed = 0) noexcept;

} // namespace tavolen::core
