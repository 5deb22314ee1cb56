/*
 * Maps service kinds and environment categories to and from their JSON texts, and converts
 * services, environments, component definitions and selections to and from JSON objects. Each
 * toJson writes the keys its fromJson reads back. The version key is written only when present and
 * read as optional. makeEnvironment turns an EnvironmentDefinition into a concrete Environment by
 * resolving each selection against a ComponentCatalog. uniqueDefinitions removes later definitions
 * that repeat an identifier.
 */
#include "core/Environment.h"

#include "core/CaseTexts.h"
#include "core/ComponentCatalog.h"
#include "core/VersionRules.h"

#include <QSet>

#include <array>

namespace tavolen::core {

namespace {

using Kind = EnvironmentService::Kind;
using Category = Environment::Category;

// One table drives toText, environmentServiceKindFromText and allEnvironmentServiceKinds, so the
// three stay in step. These texts are what the JSON "kind" keys hold.
constexpr std::array kindTexts{
    std::pair{Kind::WebServer, u"webServer"},
    std::pair{Kind::ApplicationRuntime, u"applicationRuntime"},
    std::pair{Kind::Database, u"database"},
    std::pair{Kind::Cache, u"cache"},
    std::pair{Kind::Mail, u"mail"},
    std::pair{Kind::DevelopmentTool, u"developmentTool"},
    std::pair{Kind::Administration, u"administration"},
    std::pair{Kind::Search, u"search"},
};

// Like kindTexts, this single table serves the category text, the parse and the list of all
// categories.
constexpr std::array categoryTexts{
    std::pair{Category::Web, u"web"},
    std::pair{Category::Cms, u"cms"},
    std::pair{Category::Framework, u"framework"},
    std::pair{Category::Frontend, u"frontend"},
};

// An adapter for JsonObjectReader::required that maps the decoded text through
// environmentServiceKindFromText. The second argument names the type to the decoder.
Kind decodeKind(const JsonDecoder &decoder)
{
    return decoder.textValue(environmentServiceKindFromText,
                             QStringLiteral("EnvironmentService.Kind"));
}

// The category counterpart of decodeKind, used for the "category" key of environments and
// definitions.
Category decodeCategory(const JsonDecoder &decoder)
{
    return decoder.textValue(environmentCategoryFromText, QStringLiteral("Environment.Category"));
}

} // namespace

QString toText(EnvironmentService::Kind kind)
{
    return caseText(kindTexts, kind);
}

std::optional<EnvironmentService::Kind> environmentServiceKindFromText(QStringView text)
{
    return caseFromText(kindTexts, text);
}

QList<EnvironmentService::Kind> allEnvironmentServiceKinds()
{
    return allCases(kindTexts);
}

QString toText(Environment::Category category)
{
    return caseText(categoryTexts, category);
}

std::optional<Environment::Category> environmentCategoryFromText(QStringView text)
{
    return caseFromText(categoryTexts, text);
}

QList<Environment::Category> allEnvironmentCategories()
{
    return allCases(categoryTexts);
}

// version goes through addOptional, so an absent version leaves the key out rather than writing a
// null.
JsonValue EnvironmentService::toJson() const
{
    return JsonObjectBuilder()
        .add(QStringLiteral("id"), id)
        .add(QStringLiteral("kind"), toText(kind))
        .add(QStringLiteral("nameLocalizationKey"), nameLocalizationKey)
        .addOptional(QStringLiteral("version"), version)
        .add(QStringLiteral("isRequired"), isRequired)
        .build();
}

EnvironmentService EnvironmentService::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // A braced initializer evaluates its elements left to right, so keys are looked up in this
    // order. They must match the member order of EnvironmentService.
    return EnvironmentService{
        object.required(QStringLiteral("id"), &JsonDecoder::string),
        object.required(QStringLiteral("kind"), decodeKind),
        object.required(QStringLiteral("nameLocalizationKey"), &JsonDecoder::string),
        object.optional(QStringLiteral("version"), &JsonDecoder::string),
        object.required(QStringLiteral("isRequired"), &JsonDecoder::boolean),
    };
}

JsonValue Environment::toJson() const
{
    // services is written as a nested array, each element built by EnvironmentService::toJson.
    return JsonObjectBuilder()
        .add(QStringLiteral("id"), id)
        .add(QStringLiteral("nameLocalizationKey"), nameLocalizationKey)
        .add(QStringLiteral("category"), toText(category))
        .add(QStringLiteral("services"), jsonArray(services, &EnvironmentService::toJson))
        .add(QStringLiteral("supportsHTTPS"), supportsHTTPS)
        .add(QStringLiteral("isLegacy"), isLegacy)
        .build();
}

Environment Environment::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // services is fetched with required() and then decoded element by element through
    // EnvironmentService::fromJson.
    return Environment{
        object.required(QStringLiteral("id"), &JsonDecoder::string),
        object.required(QStringLiteral("nameLocalizationKey"), &JsonDecoder::string),
        object.required(QStringLiteral("category"), decodeCategory),
        object.required(QStringLiteral("services")).array(&EnvironmentService::fromJson),
        object.required(QStringLiteral("supportsHTTPS"), &JsonDecoder::boolean),
        object.required(QStringLiteral("isLegacy"), &JsonDecoder::boolean),
    };
}

JsonValue ComponentDefinition::toJson() const
{
    // availableVersions is always written, even as an empty list, because fromJson requires the
    // key.
    return JsonObjectBuilder()
        .add(QStringLiteral("id"), id)
        .add(QStringLiteral("nameLocalizationKey"), nameLocalizationKey)
        .add(QStringLiteral("kind"), toText(kind))
        .add(QStringLiteral("availableVersions"), jsonStrings(availableVersions))
        .build();
}

ComponentDefinition ComponentDefinition::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // kind uses the same texts as EnvironmentService, so a component and the services made from it
    // share one vocabulary.
    return ComponentDefinition{
        object.required(QStringLiteral("id"), &JsonDecoder::string),
        object.required(QStringLiteral("nameLocalizationKey"), &JsonDecoder::string),
        object.required(QStringLiteral("kind"), decodeKind),
        object.required(QStringLiteral("availableVersions"), &JsonDecoder::stringList),
    };
}

JsonValue EnvironmentComponentSelection::toJson() const
{
    // The key is "componentID", the identifier of a catalog component, not an id of the selection
    // itself.
    return JsonObjectBuilder()
        .add(QStringLiteral("componentID"), componentID)
        .addOptional(QStringLiteral("version"), version)
        .add(QStringLiteral("isRequired"), isRequired)
        .build();
}

EnvironmentComponentSelection EnvironmentComponentSelection::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    return EnvironmentComponentSelection{
        object.required(QStringLiteral("componentID"), &JsonDecoder::string),
        object.optional(QStringLiteral("version"), &JsonDecoder::string),
        object.required(QStringLiteral("isRequired"), &JsonDecoder::boolean),
    };
}

JsonValue EnvironmentDefinition::toJson() const
{
    // Same shape as Environment::toJson, except that components holds catalog selections instead
    // of resolved services.
    return JsonObjectBuilder()
        .add(QStringLiteral("id"), id)
        .add(QStringLiteral("nameLocalizationKey"), nameLocalizationKey)
        .add(QStringLiteral("category"), toText(category))
        .add(QStringLiteral("components"),
             jsonArray(components, &EnvironmentComponentSelection::toJson))
        .add(QStringLiteral("supportsHTTPS"), supportsHTTPS)
        .add(QStringLiteral("isLegacy"), isLegacy)
        .build();
}

EnvironmentDefinition EnvironmentDefinition::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    return EnvironmentDefinition{
        object.required(QStringLiteral("id"), &JsonDecoder::string),
        object.required(QStringLiteral("nameLocalizationKey"), &JsonDecoder::string),
        object.required(QStringLiteral("category"), decodeCategory),
        object.required(QStringLiteral("components"))
            .array(&EnvironmentComponentSelection::fromJson),
        object.required(QStringLiteral("supportsHTTPS"), &JsonDecoder::boolean),
        object.required(QStringLiteral("isLegacy"), &JsonDecoder::boolean),
    };
}

// Resolves the selections in order; the first that fails makes the whole result nullopt. A
// selection fails when its component is not in the catalog, or when its version is in neither the
// component's list nor accepted by EnvironmentComponentVersionCatalog::supports. Identifier, kind
// and localization key come from the catalog; version and isRequired come from the selection. For
// example, with the built-in catalog, nginx with a version passes only through supports, because
// nginx lists no versions.
std::optional<Environment>
EnvironmentDefinition::makeEnvironment(const ComponentCatalog &catalog) const
{
    QList<EnvironmentService> services;
    services.reserve(components.size());
    for (const EnvironmentComponentSelection &selection : components) {
        const std::optional<ComponentDefinition> component
            = catalog.component(selection.componentID);
        if (!component) {
            return std::nullopt;
        }
        // A selection without a version is taken as it stands, even for a versioned component.
        if (selection.version && !component->availableVersions.contains(*selection.version)
            && !EnvironmentComponentVersionCatalog::supports(component->id, *selection.version)) {
            return std::nullopt;
        }
        services.append(EnvironmentService{
            component->id,
            component->kind,
            component->nameLocalizationKey,
            selection.version,
            selection.isRequired,
        });
    }
    // Reached only when every selection resolved, so services matches components one for one and
    // in order. The other fields are copied from the definition.
    return Environment{id, nameLocalizationKey, category, services, supportsHTTPS, isLegacy};
}

// Keeps the first definition of each identifier and preserves input order. A later definition with
// the same id is dropped even when its content differs.
QList<EnvironmentDefinition> uniqueDefinitions(const QList<EnvironmentDefinition> &definitions)
{
    QList<EnvironmentDefinition> unique;
    QSet<QString> seen;
    for (const EnvironmentDefinition &definition : definitions) {
        if (!seen.contains(definition.id)) {
            seen.insert(definition.id);
            unique.append(definition);
        }
    }
    return unique;
}

} // namespace tavolen::core
