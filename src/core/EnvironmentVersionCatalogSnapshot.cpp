/*
 * Holds the built-in version lists, picks a PHP version by branch, and turns a snapshot into the
 * cache file's JSON and back. toJson and fromJson use the same five keys, so the bytes document()
 * writes read back through fromDocument.
 */
#include "core/EnvironmentVersionCatalogSnapshot.h"

#include "core/VersionRules.h"

namespace tavolen::core {

const EnvironmentVersionCatalogSnapshot &EnvironmentVersionCatalogSnapshot::fallback()
{
    // Built once, on the first call, and handed out by reference after that. Callers share this
    // one object and never get a copy from this function.
    static const EnvironmentVersionCatalogSnapshot snapshot{
        {QStringLiteral("8.5.9"),
         QStringLiteral("8.4.24"),
         QStringLiteral("8.3.33"),
         QStringLiteral("8.2.33"),
         QStringLiteral("8.1.34"),
         QStringLiteral("8.0.30"),
         QStringLiteral("7.4.33")},
        {QStringLiteral("8.4.11")},
        {QStringLiteral("11.8.8")},
        {QStringLiteral("18.4"), QStringLiteral("17.10"), QStringLiteral("16.14")},
        QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC),
    };
    return snapshot;
}

std::optional<QString> EnvironmentVersionCatalogSnapshot::latestPHP(QStringView branch) const
{
    // A linear scan in list order that stops at the first version whose branch matches. If a list
    // held two versions of one branch, the earlier one would win. An empty list, or no match,
    // gives nullopt.
    for (const QString &version : php) {
        if (PHPVersionCatalog::branch(version) == branch) {
            return version;
        }
    }
    return std::nullopt;
}

JsonValue EnvironmentVersionCatalogSnapshot::toJson() const
{
    // These key spellings, such as "mariaDB" and "postgreSQL", must match the ones fromJson
    // requires, or saved caches stop decoding.
    return JsonObjectBuilder()
        .add(QStringLiteral("php"), jsonStrings(php))
        .add(QStringLiteral("mysql"), jsonStrings(mysql))
        .add(QStringLiteral("mariaDB"), jsonStrings(mariaDB))
        .add(QStringLiteral("postgreSQL"), jsonStrings(postgreSQL))
        .add(QStringLiteral("fetchedAt"), jsonDate(fetchedAt))
        .build();
}

EnvironmentVersionCatalogSnapshot
EnvironmentVersionCatalogSnapshot::fromJson(const JsonDecoder &decoder)
{
    // Every key is required, so a cache file that lacks one list, or has a value of the wrong
    // type, fails to decode as a whole rather than giving a partial snapshot.
    const JsonObjectReader object = decoder.object();
    return EnvironmentVersionCatalogSnapshot{
        object.required(QStringLiteral("php"), &JsonDecoder::stringList),
        object.required(QStringLiteral("mysql"), &JsonDecoder::stringList),
        object.required(QStringLiteral("mariaDB"), &JsonDecoder::stringList),
        object.required(QStringLiteral("postgreSQL"), &JsonDecoder::stringList),
        object.required(QStringLiteral("fetchedAt"), &JsonDecoder::date),
    };
}

QByteArray EnvironmentVersionCatalogSnapshot::document() const
{
    return writeJson(toJson(), JsonStyle::StoredFile);
}

EnvironmentVersionCatalogSnapshot
EnvironmentVersionCatalogSnapshot::fromDocument(QByteArrayView document)
{
    // Uses the same StoredFile style that document() writes, so a snapshot saved by document()
    // decodes here.
    return decodeJson(
        document, JsonStyle::StoredFile, &EnvironmentVersionCatalogSnapshot::fromJson);
}

} // namespace tavolen::core
