#pragma once

#include "core/JsonCoding.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

#include <optional>

namespace tavolen::core {

// Concrete patch versions the create-environment sheet offers: one per supported branch of PHP,
// MySQL, MariaDB and PostgreSQL, in branch order, with the time they were assembled.
struct EnvironmentVersionCatalogSnapshot
{
    QStringList php;
    QStringList mysql;
    QStringList mariaDB;
    QStringList postgreSQL;
    QDateTime fetchedAt;

    friend bool operator==(const EnvironmentVersionCatalogSnapshot &,
                           const EnvironmentVersionCatalogSnapshot &)
        = default;

    // The built-in lists, used when nothing better is known; fetched at the first day of year 1.
    [[nodiscard]] static const EnvironmentVersionCatalogSnapshot &fallback();

    // The first PHP version whose branch is `branch` ("8.4" gives e.g. "8.4.11"), or nothing.
    [[nodiscard]] std::optional<QString> latestPHP(QStringView branch) const;

    [[nodiscard]] JsonValue toJson() const;
    // All five members are required; fetchedAt must be whole-second ISO 8601 text.
    [[nodiscard]] static EnvironmentVersionCatalogSnapshot fromJson(const JsonDecoder &decoder);

    // The cache file's form: indented, keys sorted, fetchedAt as "YYYY-MM-DDThh:mm:ssZ".
    [[nodiscard]] QByteArray document() const;
    // Throws JsonSyntaxError or JsonDecodeError.
    [[nodiscard]] static EnvironmentVersionCatalogSnapshot fromDocument(QByteArrayView document);
};

} // namespace tavolen::core
