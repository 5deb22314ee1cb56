#pragma once

#include "core/JsonCoding.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavolen::core {

class ComponentCatalog;

// One resolved component of an environment, as the screens show it.
struct EnvironmentService
{
    enum class Kind {
        WebServer,
        ApplicationRuntime,
        Database,
        Cache,
        Mail,
        DevelopmentTool,
        Administration,
        Search,
    };

    QString id;
    Kind kind = Kind::WebServer;
    QString nameLocalizationKey;
    std::optional<QString> version;
    bool isRequired = false;

    friend bool operator==(const EnvironmentService &, const EnvironmentService &) = default;

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static EnvironmentService fromJson(const JsonDecoder &decoder);
};

// The resolved form of an environment definition.
struct Environment
{
    enum class Category { Web, Cms, Framework, Frontend };

    QString id;
    QString nameLocalizationKey;
    Category category = Category::Web;
    QList<EnvironmentService> services;
    bool supportsHTTPS = false;
    bool isLegacy = false;

    friend bool operator==(const Environment &, const Environment &) = default;

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static Environment fromJson(const JsonDecoder &decoder);
};

[[nodiscard]] QString toText(EnvironmentService::Kind kind);
[[nodiscard]] std::optional<EnvironmentService::Kind>
environmentServiceKindFromText(QStringView text);
[[nodiscard]] QList<EnvironmentService::Kind> allEnvironmentServiceKinds();

[[nodiscard]] QString toText(Environment::Category category);
[[nodiscard]] std::optional<Environment::Category> environmentCategoryFromText(QStringView text);
[[nodiscard]] QList<Environment::Category> allEnvironmentCategories();

// Qt 6.4 has no qHash for scoped enums.
[[nodiscard]] inline size_t qHash(EnvironmentService::Kind kind, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(kind), seed);
}
[[nodiscard]] inline size_t qHash(Environment::Category category, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(category), seed);
}

// One entry of a component catalog.
struct ComponentDefinition
{
    QString id;
    QString nameLocalizationKey;
    EnvironmentService::Kind kind = EnvironmentService::Kind::WebServer;
    QStringList availableVersions;

    friend bool operator==(const ComponentDefinition &, const ComponentDefinition &) = default;

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static ComponentDefinition fromJson(const JsonDecoder &decoder);
};

// One chosen component of a definition; its identity is `componentID`.
struct EnvironmentComponentSelection
{
    QString componentID;
    std::optional<QString> version;
    bool isRequired = false;

    friend bool operator==(const EnvironmentComponentSelection &,
                           const EnvironmentComponentSelection &)
        = default;

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static EnvironmentComponentSelection fromJson(const JsonDecoder &decoder);
};

// The stored, portable description of an environment: its components by identifier and version.
struct EnvironmentDefinition
{
    QString id;
    QString nameLocalizationKey;
    Environment::Category category = Environment::Category::Web;
    QList<EnvironmentComponentSelection> components;
    bool supportsHTTPS = false;
    bool isLegacy = false;

    friend bool operator==(const EnvironmentDefinition &, const EnvironmentDefinition &) = default;

    // Resolves each selection against the catalog, keeping the definition's order; nothing when
    // a selection names no component or carries a version the component does not accept.
    [[nodiscard]] std::optional<Environment> makeEnvironment(const ComponentCatalog &catalog) const;

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static EnvironmentDefinition fromJson(const JsonDecoder &decoder);
};

// The first definition of each identifier, in order.
[[nodiscard]] QList<EnvironmentDefinition>
uniqueDefinitions(const QList<EnvironmentDefinition> &definitions);

// What the create-environment screen hands to the definition builder, before validation.
struct EnvironmentBuildDraft
{
    QList<EnvironmentComponentSelection> components;
    bool supportsHTTPS = false;

    friend bool operator==(const EnvironmentBuildDraft &, const EnvironmentBuildDraft &) = default;
};

} // namespace tavolen::core
