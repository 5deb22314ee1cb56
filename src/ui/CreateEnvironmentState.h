#pragma once

#include "core/Environment.h"
#include "core/EnvironmentVersionCatalogSnapshot.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavolen::ui {

// One entry of the create-environment sheet's database picker: a database component with its
// version, or no database (both fields absent).
struct DatabaseChoice
{
    std::optional<QString> componentID;
    std::optional<QString> version;

    friend bool operator==(const DatabaseChoice &, const DatabaseChoice &) = default;

    // The present fields joined by "-": "mysql-8.4.11"; empty for no database.
    [[nodiscard]] QString id() const;
    // The picker's text in the interface language: "MySQL 8.4.11", or the no-database text.
    [[nodiscard]] QString title() const;
    // A choice counts as a database only with both fields.
    [[nodiscard]] std::optional<core::EnvironmentComponentSelection> database() const;
};

// What the user composes in the create-environment sheet, with the rules that keep the pickers
// to combinations the runtime can run. Free of widgets so that the rules can be tested alone.
struct CreateEnvironmentState
{
    // Apache, the first PHP and the first MySQL version of the built-in lists, Node.js off.
    CreateEnvironmentState();

    QString webServerID;
    QString phpVersion;
    DatabaseChoice databaseChoice;
    core::EnvironmentVersionCatalogSnapshot versionCatalog;
    bool includesNode = false;

    // The picker entries for the current selections.
    [[nodiscard]] QStringList availableWebServerIDs() const;
    [[nodiscard]] QStringList availablePHPVersions() const;
    [[nodiscard]] QList<DatabaseChoice> databaseChoices() const;
    [[nodiscard]] QList<DatabaseChoice> availableDatabaseChoices() const;

    // The web server's name in the interface language; an unknown identifier as it stands.
    [[nodiscard]] static QString webServerTitle(const QString &webServerID);

    // The user picked another web server: PHP follows it (a branch for OpenLiteSpeed, a full
    // version of the loaded list for the others).
    void selectWebServer(const QString &id);
    // The version catalog arrived: both selections are brought in line with its lists.
    void applyVersionCatalog(core::EnvironmentVersionCatalogSnapshot snapshot);
    void normalizePHPVersion(const QString &forWebServerID);
    void normalizeDatabaseChoice();

    // The composition, all components required, HTTPS supported; not validated here.
    [[nodiscard]] core::EnvironmentBuildDraft draft() const;
};

} // namespace tavolen::ui
