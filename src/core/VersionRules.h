#pragma once

#include "core/Environment.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <compare>
#include <optional>

namespace tavolen::core {

// The pieces of a version text: split at every "." with empty pieces dropped, so leading,
// trailing and doubled dots vanish. Pieces keep their text as written.
[[nodiscard]] QStringList versionParts(QStringView version);

// Whether a version piece reads as a signed 64-bit decimal integer: an optional "+" or "-", one
// or more ASCII digits and nothing else, within the signed 64-bit range.
[[nodiscard]] bool isNumericVersionPart(QStringView part);

// Numeric string order of two version texts: runs of ASCII digits compare by their value
// (leading zeros do not count), every other character by its UTF-16 code unit, and a text that
// is a prefix of the other comes first. So 8.4.10 > 8.4.9 and 17.10 > 17.9; 8.04 and 8.4 are
// equivalent.
[[nodiscard]] std::weak_ordering compareVersionsNumerically(QStringView left, QStringView right);

// The PHP branches the system runs and the rule that accepts a PHP version.
struct PHPVersionCatalog
{
    PHPVersionCatalog() = delete;

    // Supported branches, newest first.
    [[nodiscard]] static const QStringList &available();
    // Branches that run under OpenLiteSpeed.
    [[nodiscard]] static const QSet<QString> &openLiteSpeed();

    // The major.minor branch of a version: its first two pieces joined with "." when both are
    // numeric; later pieces are not looked at.
    [[nodiscard]] static std::optional<QString> branch(QStringView version);
    // Two or three pieces whose branch is one of available().
    [[nodiscard]] static bool supports(QStringView version);
};

// The database branches the system runs and the rule that accepts a database version.
struct DatabaseVersionCatalog
{
    DatabaseVersionCatalog() = delete;

    [[nodiscard]] static const QStringList &mysql();
    [[nodiscard]] static const QStringList &mariaDB();
    [[nodiscard]] static const QStringList &postgreSQL();

    [[nodiscard]] static bool supports(QStringView componentID, QStringView version);
};

// Which versions each built-in component accepts; components without versions accept none.
struct EnvironmentComponentVersionCatalog
{
    EnvironmentComponentVersionCatalog() = delete;

    [[nodiscard]] static bool supports(QStringView componentID, QStringView version);
};

// Which combinations of web server, PHP version and database the runtime can run.
struct EnvironmentCompatibilityCatalog
{
    EnvironmentCompatibilityCatalog() = delete;

    [[nodiscard]] static const QStringList &webServerIDs();

    [[nodiscard]] static bool
    supports(QStringView webServerID,
             QStringView phpVersion,
             const std::optional<EnvironmentComponentSelection> &database);
};

} // namespace tavolen::core
