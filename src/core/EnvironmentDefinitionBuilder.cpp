/*
 * Checks a draft of component selections against the component catalog and turns it into a custom
 * definition, throwing an Error at the first rule broken. Duplicates are checked first, then
 * versions in catalog order, then the mix of kinds. The result and its identifier follow catalog
 * order, not draft order.
 */
#include "core/EnvironmentDefinitionBuilder.h"

#include "core/VersionRules.h"

#include <QHashFunctions>
#include <QSet>

#include <utility>

namespace tavolen::core {

namespace {

using BuildError = EnvironmentDefinitionBuilder::Error;
using Kind = EnvironmentService::Kind;

// The error cases carry no text of their own; like a generic error value they name their type
// and their case's number.
QString describe(BuildError::Kind kind)
{
    // The text embeds the case's enumerator value, so reordering Kind changes the messages;
    // VersionRequired, for example, gives error 2.
    return QStringLiteral("The operation couldn’t be completed. "
                          "(Tavolen.EnvironmentDefinitionBuilder.Error error %1.)")
        .arg(static_cast<int>(kind));
}

// Returns a pointer into the caller's list, valid only while that list is unchanged; it finds only
// the first match.
const EnvironmentComponentSelection *
selectionNaming(const QList<EnvironmentComponentSelection> &selections, const QString &componentID)
{
    for (const EnvironmentComponentSelection &selection : selections) {
        if (selection.componentID == componentID) {
            return &selection;
        }
    }
    return nullptr;
}

} // namespace

EnvironmentDefinitionBuilder::Error::Error(Kind kind)
    : core::Error(describe(kind))
    , m_kind(kind)
{}

// Hashes only the kind, matching operator==, which also compares only kinds.
size_t qHash(const EnvironmentDefinitionBuilder::Error &error, size_t seed) noexcept
{
    return ::qHash(static_cast<int>(error.kind()), seed);
}

EnvironmentDefinitionBuilder::EnvironmentDefinitionBuilder(
    std::shared_ptr<const ComponentCatalog> componentCatalog)
    : m_componentCatalog(std::move(componentCatalog))
{
    Q_ASSERT(m_componentCatalog);
}

EnvironmentDefinition EnvironmentDefinitionBuilder::build(const EnvironmentBuildDraft &draft) const
{
    QSet<QString> seen;
    for (const EnvironmentComponentSelection &selection : draft.components) {
        // Without this check, a repeated identifier would be matched only once below and then be
        // reported as UnknownComponent by the size check.
        if (seen.contains(selection.componentID)) {
            throw Error(Error::Kind::DuplicateComponent);
        }
        seen.insert(selection.componentID);
    }

    // Versions are checked in catalog order, which is also the order of the result.
    QList<EnvironmentComponentSelection> validated;
    QList<Kind> kinds;
    for (const ComponentDefinition &component : m_componentCatalog->components()) {
        const EnvironmentComponentSelection *selection
            = selectionNaming(draft.components, component.id);
        if (selection == nullptr) {
            continue;
        }
        // A component that lists versions needs either a listed version or one the version catalog
        // supports. A component that lists none must get no version at all.
        if (!component.availableVersions.isEmpty()) {
            if (!selection->version) {
                throw Error(Error::Kind::VersionRequired);
            }
            if (!component.availableVersions.contains(*selection->version)
                && !EnvironmentComponentVersionCatalog::supports(component.id,
                                                                 *selection->version)) {
                throw Error(Error::Kind::VersionNotSupported);
            }
        } else if (selection->version) {
            throw Error(Error::Kind::VersionNotSupported);
        }
        validated.append(*selection);
        kinds.append(component.kind);
    }
    // Each matched selection was appended once, so a shorter list means some identifier is not in
    // the catalog; three selections with only two validated give UnknownComponent.
    if (validated.size() < draft.components.size()) {
        throw Error(Error::Kind::UnknownComponent);
    }

    // The kind rules run only after every version passes, so a draft with a bad version and no web
    // server reports the version error.
    if (kinds.count(Kind::WebServer) != 1) {
        throw Error(Error::Kind::RequiresSingleWebServer);
    }
    if (kinds.count(Kind::Database) > 1) {
        throw Error(Error::Kind::RequiresSingleDatabase);
    }
    if (!kinds.contains(Kind::ApplicationRuntime)) {
        throw Error(Error::Kind::RequiresApplicationRuntime);
    }

    return EnvironmentDefinition{
        identifier(validated),
        QStringLiteral("environment.custom.name"),
        Environment::Category::Web,
        validated,
        draft.supportsHTTPS,
        false,
    };
}

QString
EnvironmentDefinitionBuilder::identifier(const QList<EnvironmentComponentSelection> &selections)
{
    QStringList pieces;
    for (const EnvironmentComponentSelection &selection : selections) {
        pieces.append(selection.version ? selection.componentID + u'-' + *selection.version
                                        : selection.componentID);
    }
    // For example, apache without a version followed by php 8.4 gives custom-apache-php-8.4.
    return QStringLiteral("custom-") + pieces.join(u'-');
}

} // namespace tavolen::core
