/*
 * Holds the create-environment selections and the rules that keep them compatible. The available…
 * methods filter the catalog lists through EnvironmentCompatibilityCatalog::supports, each against
 * the other current selections. The normalize… methods repair a selection after the web server or
 * the catalog changes. draft() turns the final state into the build request.
 */
#include "ui/CreateEnvironmentState.h"

#include "core/VersionRules.h"
#include "ui/InterfaceTranslator.h"

namespace tavolen::ui {

namespace {

const QString openLiteSpeed = QStringLiteral("openlitespeed");

std::optional<QString> openLiteSpeedBranch(const QString &version)
{
    // The PHP branch of a version, as PHPVersionCatalog::branch reports it; std::nullopt when it
    // gives none.
    return core::PHPVersionCatalog::branch(version);
}

} // namespace

QString DatabaseChoice::id() const
{
    QStringList parts;
    if (componentID) {
        parts.append(*componentID);
    }
    if (version) {
        parts.append(*version);
    }
    // An absent field adds nothing, so no database joins to an empty string.
    return parts.join(u'-');
}

QString DatabaseChoice::title() const
{
    if (!componentID) {
        return qtTrId("project.builder.database.none");
    }
    QString key;
    if (*componentID == u"mysql") {
        key = QStringLiteral("service.mysql.name");
    } else if (*componentID == u"mariadb") {
        key = QStringLiteral("service.mariadb.name");
    } else if (*componentID == u"postgresql") {
        key = QStringLiteral("service.postgresql.name");
    } else {
        // An unknown component is shown by its identifier, followed by its version if it has one.
        return version ? *componentID + u' ' + *version : *componentID;
    }
    return localizedText(key) + u' ' + version.value_or(QString());
}

std::optional<core::EnvironmentComponentSelection> DatabaseChoice::database() const
{
    if (!componentID || !version) {
        return std::nullopt;
    }
    // The selection is marked required, like every component in draft().
    return core::EnvironmentComponentSelection{*componentID, version, true};
}

CreateEnvironmentState::CreateEnvironmentState()
    : webServerID(QStringLiteral("apache"))
    , versionCatalog(core::EnvironmentVersionCatalogSnapshot::fallback())
{
    // QList::value gives an empty string rather than failing when a fallback list is empty.
    phpVersion = versionCatalog.php.value(0);
    databaseChoice = DatabaseChoice{QStringLiteral("mysql"), versionCatalog.mysql.value(0)};
}

QStringList CreateEnvironmentState::availableWebServerIDs() const
{
    QStringList ids;
    const std::optional<core::EnvironmentComponentSelection> database = databaseChoice.database();
    for (const QString &id : core::EnvironmentCompatibilityCatalog::webServerIDs()) {
        // OpenLiteSpeed is checked against the branch of the chosen PHP version, because the
        // versions it offers are branches rather than full versions.
        const QString php = id == openLiteSpeed
                                ? openLiteSpeedBranch(phpVersion).value_or(phpVersion)
                                : phpVersion;
        if (core::EnvironmentCompatibilityCatalog::supports(id, php, database)) {
            ids.append(id);
        }
    }
    return ids;
}

QStringList CreateEnvironmentState::availablePHPVersions() const
{
    const QStringList candidates
        = webServerID == openLiteSpeed ? core::PHPVersionCatalog::available() : versionCatalog.php;
    const std::optional<core::EnvironmentComponentSelection> database = databaseChoice.database();
    QStringList versions;
    for (const QString &candidate : candidates) {
        if (core::EnvironmentCompatibilityCatalog::supports(webServerID, candidate, database)) {
            versions.append(candidate);
        }
    }
    return versions;
}

QList<DatabaseChoice> CreateEnvironmentState::databaseChoices() const
{
    // The no-database entry always comes first, followed by every version of each engine in
    // catalog order.
    QList<DatabaseChoice> choices{DatabaseChoice{}};
    const QList<std::pair<QString, QStringList>> lists{
        {QStringLiteral("mysql"), versionCatalog.mysql},
        {QStringLiteral("mariadb"), versionCatalog.mariaDB},
        {QStringLiteral("postgresql"), versionCatalog.postgreSQL},
    };
    for (const auto &[component, versions] : lists) {
        for (const QString &version : versions) {
            choices.append(DatabaseChoice{component, version});
        }
    }
    return choices;
}

QList<DatabaseChoice> CreateEnvironmentState::availableDatabaseChoices() const
{
    QList<DatabaseChoice> available;
    for (const DatabaseChoice &choice : databaseChoices()) {
        if (core::EnvironmentCompatibilityCatalog::supports(
                webServerID, phpVersion, choice.database())) {
            available.append(choice);
        }
    }
    return available;
}

QString CreateEnvironmentState::webServerTitle(const QString &id)
{
    if (id == u"apache") {
        return qtTrId("service.apache.name");
    }
    if (id == u"nginx") {
        return qtTrId("service.nginx.name");
    }
    if (id == openLiteSpeed) {
        return qtTrId("service.openLiteSpeed.name");
    }
    return id;
}

void CreateEnvironmentState::selectWebServer(const QString &id)
{
    // Re-selecting the current server leaves the PHP version untouched.
    if (id == webServerID) {
        return;
    }
    webServerID = id;
    normalizePHPVersion(id);
}

void CreateEnvironmentState::applyVersionCatalog(core::EnvironmentVersionCatalogSnapshot snapshot)
{
    versionCatalog = std::move(snapshot);
    normalizePHPVersion(webServerID);
    normalizeDatabaseChoice();
}

void CreateEnvironmentState::normalizePHPVersion(const QString &forWebServerID)
{
    if (forWebServerID == openLiteSpeed) {
        // First choice: keep the current version's branch if OpenLiteSpeed offers it. Otherwise
        // take the first available branch that it offers, and failing that a fixed branch.
        const std::optional<QString> branch = openLiteSpeedBranch(phpVersion);
        if (branch && core::PHPVersionCatalog::openLiteSpeed().contains(*branch)) {
            phpVersion = *branch;
            return;
        }
        for (const QString &candidate : core::PHPVersionCatalog::available()) {
            if (core::PHPVersionCatalog::openLiteSpeed().contains(candidate)) {
                phpVersion = candidate;
                return;
            }
        }
        phpVersion = QStringLiteral("8.5");
        return;
    }
    const QStringList &list = versionCatalog.php;
    // A two-part version, such as a branch left over from OpenLiteSpeed, becomes the catalog's
    // latest version of that branch as latestPHP gives it, or else the list's first entry.
    if (core::versionParts(phpVersion).size() == 2) {
        if (const std::optional<QString> latest = versionCatalog.latestPHP(phpVersion)) {
            phpVersion = *latest;
        } else if (!list.isEmpty()) {
            phpVersion = list.first();
        }
        return;
    }
    // A full version missing from the list falls back to the first entry; with an empty list it is
    // kept as it is.
    if (!list.contains(phpVersion) && !list.isEmpty()) {
        phpVersion = list.first();
    }
}

void CreateEnvironmentState::normalizeDatabaseChoice()
{
    const QList<DatabaseChoice> choices = databaseChoices();
    // A choice that is gone moves to the first listed version of the same engine; if the engine is
    // gone too, it becomes no database.
    if (choices.contains(databaseChoice)) {
        return;
    }
    for (const DatabaseChoice &choice : choices) {
        if (choice.componentID == databaseChoice.componentID) {
            databaseChoice = choice;
            return;
        }
    }
    databaseChoice = DatabaseChoice{};
}

core::EnvironmentBuildDraft CreateEnvironmentState::draft() const
{
    core::EnvironmentBuildDraft draft;
    draft.supportsHTTPS = true;
    // The web server carries no version; Node.js, when included, is always fixed to "24".
    draft.components.append({webServerID, std::nullopt, true});
    draft.components.append({QStringLiteral("php"), phpVersion, true});
    if (const auto database = databaseChoice.database()) {
        draft.components.append(*database);
    }
    if (includesNode) {
        draft.components.append({QStringLiteral("node"), QStringLiteral("24"), true});
    }
    return draft;
}

} // namespace tavolen::ui
