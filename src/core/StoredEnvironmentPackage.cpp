/*
 * Encodes stored environment manifests and their components to and from JSON, maps component roles
 * to fixed texts, and derives a package's folder and file paths from an environment identifier.
 * The roleTexts table is the one source for role text, role parsing, the list of all roles and the
 * order in which components are sorted, so a new enumerator needs an entry there. recording builds
 * the next manifest from the one on disk; writeManifest then stores its document atomically, and
 * readManifest turns any read or decode failure into none.
 */
#include "core/StoredEnvironmentPackage.h"

#include "core/Files.h"

#include <QDir>
#include <QHashFunctions>

#include <algorithm>
#include <array>

namespace tavolen::core {

namespace {

using Role = StoredEnvironmentComponentRole;

// Table order is the order allStoredEnvironmentComponentRoles returns; both text lookups scan
// these three entries linearly.
constexpr std::array roleTexts{
    std::pair{Role::Application, u"application"},
    std::pair{Role::Database, u"database"},
    std::pair{Role::Node, u"node"},
};

// Lets a role be read through object.required like the string members; text not found by
// storedEnvironmentComponentRoleFromText fails the decode.
Role decodeRole(const JsonDecoder &decoder)
{
    return decoder.textValue(storedEnvironmentComponentRoleFromText,
                             QStringLiteral("StoredEnvironmentComponentRole"));
}

// "-", "." and "_" are punctuation to Unicode and would fall to the default case below, so they
// are let through first; "/" and spaces are not, so "my app/v2" becomes "my_app_v2" and the name
// can never hold a folder separator.
bool isKeptScalar(char32_t scalar)
{
    if (scalar == U'-' || scalar == U'.' || scalar == U'_') {
        return true;
    }
    switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

// Every enumerator must have an entry in roleTexts, since the end of this loop is marked
// unreachable.
QString toText(StoredEnvironmentComponentRole role)
{
    for (const auto &[item, text] : roleTexts) {
        if (item == role) {
            return QString::fromUtf16(text);
        }
    }
    Q_UNREACHABLE();
}

// The comparison is exact and case-sensitive: "node" gives Node, while "Node" or " node" gives
// none.
std::optional<StoredEnvironmentComponentRole>
storedEnvironmentComponentRoleFromText(QStringView text)
{
    for (const auto &[item, caseText] : roleTexts) {
        if (text == QStringView(caseText)) {
            return item;
        }
    }
    return std::nullopt;
}

QList<StoredEnvironmentComponentRole> allStoredEnvironmentComponentRoles()
{
    QList<StoredEnvironmentComponentRole> roles;
    for (const auto &entry : roleTexts) {
        roles.append(entry.first);
    }
    return roles;
}

// Hashes the underlying integer so roles can key QHash and QSet.
size_t qHash(StoredEnvironmentComponentRole role, size_t seed) noexcept
{
    return ::qHash(static_cast<int>(role), seed);
}

JsonValue StoredEnvironmentComponent::toJson() const
{
    return JsonObjectBuilder()
        .add(QStringLiteral("role"), toText(role))
        .add(QStringLiteral("fileName"), fileName)
        .add(QStringLiteral("imageReference"), imageReference)
        .add(QStringLiteral("templateKey"), templateKey)
        .build();
}

// Members are read in struct order under the same keys toJson writes, so a component survives a
// round trip unchanged.
StoredEnvironmentComponent StoredEnvironmentComponent::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    return StoredEnvironmentComponent{
        object.required(QStringLiteral("role"), decodeRole),
        object.required(QStringLiteral("fileName"), &JsonDecoder::string),
        object.required(QStringLiteral("imageReference"), &JsonDecoder::string),
        object.required(QStringLiteral("templateKey"), &JsonDecoder::string),
    };
}

JsonValue StoredEnvironmentManifest::toJson() const
{
    return JsonObjectBuilder()
        .add(QStringLiteral("schemaVersion"), schemaVersion)
        .add(QStringLiteral("definition"), definition.toJson())
        .add(QStringLiteral("createdAt"), jsonDate(createdAt))
        .add(QStringLiteral("updatedAt"), jsonDate(updatedAt))
        .add(QStringLiteral("components"),
             jsonArray(components, &StoredEnvironmentComponent::toJson))
        .build();
}

// schemaVersion is taken as any 64-bit integer with no check, which is how manifests of other
// versions still read.
StoredEnvironmentManifest StoredEnvironmentManifest::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    return StoredEnvironmentManifest{
        object.required(QStringLiteral("schemaVersion"), &JsonDecoder::int64),
        object.required(QStringLiteral("definition"), &EnvironmentDefinition::fromJson),
        object.required(QStringLiteral("createdAt"), &JsonDecoder::date),
        object.required(QStringLiteral("updatedAt"), &JsonDecoder::date),
        object.required(QStringLiteral("components")).array(&StoredEnvironmentComponent::fromJson),
    };
}

QByteArray StoredEnvironmentManifest::document() const
{
    return writeJson(toJson(), JsonStyle::StoredFile);
}

StoredEnvironmentManifest StoredEnvironmentManifest::fromDocument(QByteArrayView document)
{
    return decodeJson(document, JsonStyle::StoredFile, &StoredEnvironmentManifest::fromJson);
}

// Any previous entry with the new component's role is dropped, so a role kept again replaces its
// entry rather than adding one.
StoredEnvironmentManifest
StoredEnvironmentManifest::recording(const std::optional<StoredEnvironmentManifest> &previous,
                                     EnvironmentDefinition definition,
                                     StoredEnvironmentComponent component,
                                     const QDateTime &now)
{
    QList<StoredEnvironmentComponent> components;
    if (previous) {
        for (const StoredEnvironmentComponent &entry : previous->components) {
            if (entry.role != component.role) {
                components.append(entry);
            }
        }
    }
    components.append(std::move(component));
    // Sorting on the role text gives application, database, node; for example previous [database,
    // node] plus an application component becomes [database, node, application] before the sort
    // and [application, database, node] after.
    std::stable_sort(components.begin(),
                     components.end(),
                     [](const StoredEnvironmentComponent &a, const StoredEnvironmentComponent &b) {
                         return toText(a.role) < toText(b.role);
                     });
    // The version is always written as 1, even when the previous manifest had another.
    return StoredEnvironmentManifest{
        1,
        std::move(definition),
        previous ? previous->createdAt : now,
        now,
        std::move(components),
    };
}

StoredEnvironmentPackage StoredEnvironmentPackage::package(const QString &identifier,
                                                           const TavolenRuntimePaths &paths)
{
    // For example identifier "shop" gives "<runtime>/environments/shop.tavolenenvironment";
    // identifiers that differ only in replaced characters, such as "a b" and "a/b", share the
    // folder "a_b.tavolenenvironment".
    const QString folder = safeFileName(identifier) + QStringLiteral(".tavolenenvironment");
    return StoredEnvironmentPackage{
        QUrl::fromLocalFile(QDir(paths.environmentsDirectory()).filePath(folder))};
}

QString StoredEnvironmentPackage::safeFileName(const QString &identifier)
{
    QString name;
    name.reserve(identifier.size());
    for (qsizetype i = 0; i < identifier.size();) {
        const QChar unit = identifier.at(i);
        qsizetype width = 1;
        char32_t scalar = unit.unicode();
        // A valid surrogate pair is judged as one scalar and kept as both units; a lone surrogate
        // is judged by its own value, whose category is Surrogate, so it becomes "_".
        if (unit.isHighSurrogate() && i + 1 < identifier.size()
            && identifier.at(i + 1).isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(unit, identifier.at(i + 1));
            width = 2;
        }
        if (isKeptScalar(scalar)) {
            name.append(QStringView(identifier).sliced(i, width));
        } else {
            name.append(QLatin1Char('_'));
        }
        i += width;
    }
    // Each scalar adds at least one character, so the result is empty only for an empty
    // identifier.
    return name.isEmpty() ? QStringLiteral("environment") : name;
}

QString StoredEnvironmentPackage::directoryPath() const
{
    // directoryURL comes from QUrl::fromLocalFile in package(), so this gives back the local path.
    return directoryURL.toLocalFile();
}

QString StoredEnvironmentPackage::manifestFile() const
{
    return QDir(directoryPath()).filePath(QStringLiteral("environment.json"));
}

QString StoredEnvironmentPackage::templateFileName(StoredEnvironmentComponentRole role)
{
    // For example Database gives "database.ext4".
    return toText(role) + QStringLiteral(".ext4");
}

QString StoredEnvironmentPackage::templateFile(StoredEnvironmentComponentRole role) const
{
    return QDir(directoryPath()).filePath(templateFileName(role));
}

std::optional<StoredEnvironmentManifest> StoredEnvironmentPackage::readManifest() const
{
    try {
        return StoredEnvironmentManifest::fromDocument(readFile(manifestFile()));
    } catch (const Error &) {
        return std::nullopt;
    }
}

void StoredEnvironmentPackage::writeManifest(const StoredEnvironmentManifest &manifest) const
{
    writeFileAtomically(manifestFile(), manifest.document());
}

} // namespace tavolen::core
