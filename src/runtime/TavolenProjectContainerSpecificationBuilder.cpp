/*
 * Builds the specification of a project's application container from its environment definition.
 * specification() resolves the definition (the project's custom one, otherwise the first entry of
 * m_definitions with the project's environment identifier) and rejects shapes that supports() or
 * the PHP catalog refuse. It then resolves the database configuration and fills the fields every
 * variant shares. Finally it hands off to exactly one of the Apache, nginx or OpenLiteSpeed
 * builders, which set the image, directories, disk size, template key and, where needed, a shell
 * start script. registryHost() calls the stored source each time, so one specification can ask for
 * the host more than once.
 */
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"

#include "core/ImageReference.h"
#include "core/VersionRules.h"

#include <QSet>

namespace tavolen::runtime {

namespace {

using core::EnvironmentComponentSelection;
using core::EnvironmentDefinition;
using SpecificationError = TavolenProjectContainerSpecificationError;

// Every variant gets this CPU count through applicationBase; the variant builders never change it.
constexpr qint64 applicationCPUs = 2;

// supports() counts how many of these appear in a definition and accepts exactly one.
const QStringList &webServerIDs()
{
    static const QStringList identifiers{
        QStringLiteral("apache"),
        QStringLiteral("nginx"),
        QStringLiteral("openlitespeed"),
    };
    return identifiers;
}

// What may run beside the web server.
const QSet<QString> &companionIDs()
{
    static const QSet<QString> identifiers{
        QStringLiteral("php"),
        QStringLiteral("mysql"),
        QStringLiteral("mariadb"),
        QStringLiteral("postgresql"),
        QStringLiteral("node"),
    };
    return identifiers;
}

// Duplicates collapse, so two "php" entries count once here; phpComponent still sees only the
// first of them.
QSet<QString> componentIDs(const EnvironmentDefinition &definition)
{
    QSet<QString> identifiers;
    for (const EnvironmentComponentSelection &component : definition.components) {
        identifiers.insert(component.componentID);
    }
    return identifiers;
}

// Returns a copy of the first component, in definition order, whose identifier satisfies
// `matches`, or nullopt when none does.
std::optional<EnvironmentComponentSelection> firstComponent(const EnvironmentDefinition &definition,
                                                            const auto &matches)
{
    for (const EnvironmentComponentSelection &component : definition.components) {
        if (matches(component.componentID)) {
            return component;
        }
    }
    return std::nullopt;
}

std::optional<EnvironmentComponentSelection> phpComponent(const EnvironmentDefinition &definition)
{
    return firstComponent(definition, [](const QString &id) { return id == u"php"; });
}

// The fields every variant shares; the variant fills in the rest.
TavolenContainerSpecification applicationBase(const core::Project &project,
                                              const EnvironmentDefinition &definition)
{
    TavolenContainerSpecification specification;
    // For a project identifier {1A2B...} this gives "tavolen-1a2b...", with braces dropped and
    // letters lowercased.
    specification.id
        = QStringLiteral("tavolen-") + project.id.toString(QUuid::WithoutBraces).toLower();
    specification.sharedDirectory = project.directoryURL;
    specification.cpus = applicationCPUs;
    specification.memoryInBytes = gibibyte;
    specification.networking = true;
    specification.environmentDefinition = definition;
    specification.environmentComponentRole = core::StoredEnvironmentComponentRole::Application;
    return specification;
}

// Produces one `sh -c` program: install nginx if the command is missing, optionally add the PDO
// driver, write the default site, start php-fpm in the background and hand the process over to
// nginx. Because of `set -eu`, a failing install or an unset variable stops the container instead
// of starting a half-configured server.
QString nginxScript(const std::optional<TavolenDatabaseConfiguration> &database)
{
    static const QStringList siteLines{
        QStringLiteral("server {"),
        QStringLiteral("    listen 80 default_server;"),
        QStringLiteral("    server_name _;"),
        QStringLiteral("    root /var/www/html;"),
        QStringLiteral("    index index.php index.html;"),
        QStringLiteral("    location / { try_files $uri $uri/ /index.php?$query_string; }"),
        QStringLiteral("    location ~ \\.php$ {"),
        QStringLiteral("        try_files $uri =404;"),
        QStringLiteral("        include fastcgi_params;"),
        QStringLiteral("        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;"),
        QStringLiteral("        fastcgi_pass 127.0.0.1:9000;"),
        QStringLiteral("    }"),
        QStringLiteral("}"),
    };
    QString script = QStringLiteral(
        "set -eu; if ! command -v nginx >/dev/null 2>&1; then apt-get update; "
        "apt-get install -y --no-install-recommends nginx; rm -rf /var/lib/apt/lists/*; fi; ");
    // The bootstrap command can be empty for other drivers; then only a space is added.
    if (database) {
        script += phpDatabaseBootstrapCommand(*database) + u' ';
    }
    // Each site line becomes one single-quoted printf argument, and '%s\n' writes one per line. A
    // site line must therefore never contain a single quote.
    script += QStringLiteral("printf '%s\n'");
    for (const QString &line : siteLines) {
        script += QStringLiteral(" '") + line + u'\'';
    }
    // `exec` replaces the shell with nginx, and `daemon off` keeps it in the foreground as the
    // container's main process.
    script += QStringLiteral(
        " > /etc/nginx/sites-available/default; php-fpm -D; exec nginx -g 'daemon off;'");
    return script;
}

// Hands the container's DB_* variables to OpenLiteSpeed's PHP on every start, then runs the
// image's own entry script. The awk program keeps its runs of blanks.
QString openLiteSpeedScript()
{
    // On each start, existing `env DB_...` lines are deleted first, so repeated starts never pile
    // up duplicates. awk then copies the config and adds the five variables right after the lsphp
    // extProcessor line. The result goes to a temporary file that replaces the config.
    return QStringLiteral("set -eu; ")
           + QString::fromUtf8(
               R"sh(config=/usr/local/lsws/conf/httpd_config.conf; )sh"
               R"sh(sed -i '/^[[:space:]]*env[[:space:]]*DB_[A-Z_]*=/d' "$config"; )sh"
               R"sh(awk -v database="$DB_DATABASE" -v host="$DB_HOST" -v password="$DB_PASSWORD" )sh"
               R"sh(-v port="$DB_PORT" -v username="$DB_USERNAME" ')sh"
               R"sh(     { print })sh"
               R"sh(     /^[[:space:]]*extProcessor[[:space:]]*lsphp[[:space:]]*{/ {)sh"
               R"sh(         print "    env DB_DATABASE=" database;)sh"
               R"sh(         print "    env DB_HOST=" host;)sh"
               R"sh(         print "    env DB_PASSWORD=" password;)sh"
               R"sh(         print "    env DB_PORT=" port;)sh"
               R"sh(         print "    env DB_USERNAME=" username;)sh"
               R"sh(     } )sh"
               R"sh(' "$config" > "$config.tavolen"; mv "$config.tavolen" "$config";)sh")
           + QStringLiteral("exec /entrypoint.sh");
}

} // namespace

// `php -m | grep -qi` matches the module name as a whole line, ignoring case, so an installed
// driver is never rebuilt. pgsql needs build packages and libpq-dev, which are installed only for
// the build and purged afterwards, along with the apt lists.
QString phpDatabaseBootstrapCommand(const TavolenDatabaseConfiguration &configuration)
{
    if (configuration.pdoExtension == u"mysql") {
        return QStringLiteral(
            "if ! php -m | grep -qi '^pdo_mysql$'; then docker-php-ext-install pdo_mysql; fi;");
    }
    if (configuration.pdoExtension == u"pgsql") {
        return QStringLiteral(
            "if ! php -m | grep -qi '^pdo_pgsql$'; then apt-get update && apt-get install -y "
            "--no-install-recommends $PHPIZE_DEPS libpq-dev && docker-php-ext-install pdo_pgsql "
            "&& apt-get purge -y --auto-remove $PHPIZE_DEPS libpq-dev && "
            "rm -rf /var/lib/apt/lists/*; fi;");
    }
    return {};
}

// A fixed host is wrapped in a source that returns it unchanged on every call.
TavolenProjectContainerSpecificationBuilder::TavolenProjectContainerSpecificationBuilder(
    QList<core::EnvironmentDefinition> definitions, QString registryHost)
    : TavolenProjectContainerSpecificationBuilder(
        std::move(definitions), [registryHost = std::move(registryHost)] { return registryHost; })
{}

TavolenProjectContainerSpecificationBuilder::TavolenProjectContainerSpecificationBuilder(
    QList<core::EnvironmentDefinition> definitions, RegistryHostSource registryHost)
    : m_definitions(std::move(definitions))
    , m_registryHost(std::move(registryHost))
{}

bool TavolenProjectContainerSpecificationBuilder::supports(const EnvironmentDefinition &definition)
{
    const QSet<QString> identifiers = componentIDs(definition);

    // The loop ends with `webServer` set to a matched name; once the count is checked, that name
    // is the only web server present.
    QString webServer;
    qsizetype webServerCount = 0;
    for (const QString &candidate : webServerIDs()) {
        if (identifiers.contains(candidate)) {
            webServer = candidate;
            ++webServerCount;
        }
    }
    if (webServerCount != 1) {
        return false;
    }

    // Only the first php component counts; a definition whose first php entry has no version is
    // refused even if a later one has one.
    const std::optional<EnvironmentComponentSelection> php = phpComponent(definition);
    if (!php || !php->version) {
        return false;
    }

    qsizetype databaseCount = 0;
    // Any identifier that is neither the chosen web server nor a companion refuses the whole
    // definition. Node and having no database at all are both fine.
    for (const QString &identifier : identifiers) {
        if (identifier != webServer && !companionIDs().contains(identifier)) {
            return false;
        }
        if (DatabaseComponentID::all().contains(identifier)) {
            ++databaseCount;
        }
    }
    // Example: nginx, php 8.3, mysql and postgresql fail here; dropping postgresql passes to the
    // catalog with nginx, "8.3" and the mysql selection.
    if (databaseCount > 1) {
        return false;
    }

    const std::optional<EnvironmentComponentSelection> database = firstComponent(
        definition, [](const QString &id) { return DatabaseComponentID::all().contains(id); });
    // `database` is nullopt when there is no database component; php->version is known to be set
    // by the check above.
    return core::EnvironmentCompatibilityCatalog::supports(webServer, *php->version, database);
}

EnvironmentDefinition
TavolenProjectContainerSpecificationBuilder::definition(const core::Project &project) const
{
    // A custom definition is used as is, without looking at environmentID or m_definitions.
    if (project.customEnvironmentDefinition) {
        return *project.customEnvironmentDefinition;
    }
    for (const EnvironmentDefinition &candidate : m_definitions) {
        if (candidate.id == project.environmentID) {
            return candidate;
        }
    }
    throw SpecificationError(SpecificationError::Case::EnvironmentNotFound, project.environmentID);
}

TavolenContainerSpecification
TavolenProjectContainerSpecificationBuilder::specification(const core::Project &project) const
{
    const EnvironmentDefinition resolved = definition(project);
    if (!supports(resolved)) {
        throw SpecificationError(SpecificationError::Case::UnsupportedEnvironment, resolved.id);
    }
    const std::optional<EnvironmentComponentSelection> php = phpComponent(resolved);
    // supports() only demanded that a version exists; whether PHP itself supports that version is
    // checked here.
    if (!php || !php->version || !core::PHPVersionCatalog::supports(*php->version)) {
        throw SpecificationError(SpecificationError::Case::UnsupportedEnvironment, resolved.id);
    }
    const QString &phpVersion = *php->version;
    // The catalog only looks at the first two pieces; the version as written becomes part of
    // image tags and of template keys, which name folders.
    if (!core::ImageReference::holdsOnlyTagCharacters(phpVersion)) {
        throw SpecificationError(SpecificationError::Case::UnusablePHPVersion, phpVersion);
    }
    const std::optional<TavolenDatabaseConfiguration> database
        = TavolenDatabaseConfiguration::resolve(resolved, registryHost());

    const TavolenContainerSpecification base = applicationBase(project, resolved);
    const QSet<QString> identifiers = componentIDs(resolved);
    // supports() guarantees exactly one web server, so "not openlitespeed" here means apache.
    if (identifiers.contains(QStringLiteral("nginx"))) {
        return nginxSpecification(base, phpVersion, database);
    }
    if (!identifiers.contains(QStringLiteral("openlitespeed"))) {
        return apacheSpecification(base, phpVersion, database);
    }
    return openLiteSpeedSpecification(base, phpVersion, database);
}

TavolenContainerSpecification TavolenProjectContainerSpecificationBuilder::apacheSpecification(
    TavolenContainerSpecification specification,
    const QString &phpVersion,
    const std::optional<TavolenDatabaseConfiguration> &database) const
{
    // Example: PHP "8.3" gives image library/php:8.3-apache on the registry host and template
    // "php-8.3-apache", or "php-8.3-apache-pdo-mysql" with a mysql driver.
    const QString tag = phpVersion + QStringLiteral("-apache");
    if (!core::ImageReference::isValidTag(tag)) {
        throw SpecificationError(SpecificationError::Case::UnusablePHPVersion, phpVersion);
    }
    specification.imageReference
        = core::ImageReference::onRegistry(registryHost(), QStringLiteral("library/php"), tag)
              .toString();
    specification.guestDirectory = QStringLiteral("/var/www/html");
    specification.rootFileSystemSizeInBytes = 2 * gibibyte;
    specification.templateKey = QStringLiteral("php-") + phpVersion + QStringLiteral("-apache");
    // Without a database the image's own command runs and no preparation is requested. With one,
    // the bootstrap runs first and then the server is exec'd.
    if (database) {
        specification.arguments = QStringList{
            QStringLiteral("/bin/sh"),
            QStringLiteral("-c"),
            phpDatabaseBootstrapCommand(*database) + QStringLiteral(" exec apache2-foreground"),
        };
        specification.templateKey += QStringLiteral("-pdo-") + database->pdoExtension;
        specification.requiresPreparation = true;
    }
    return specification;
}

TavolenContainerSpecification TavolenProjectContainerSpecificationBuilder::nginxSpecification(
    TavolenContainerSpecification specification,
    const QString &phpVersion,
    const std::optional<TavolenDatabaseConfiguration> &database) const
{
    const QString tag = phpVersion + QStringLiteral("-fpm");
    if (!core::ImageReference::isValidTag(tag)) {
        throw SpecificationError(SpecificationError::Case::UnusablePHPVersion, phpVersion);
    }
    specification.imageReference
        = core::ImageReference::onRegistry(registryHost(), QStringLiteral("library/php"), tag)
              .toString();
    specification.arguments = QStringList{
        QStringLiteral("/bin/sh"),
        QStringLiteral("-c"),
        nginxScript(database),
    };
    specification.guestDirectory = QStringLiteral("/var/www/html");
    specification.rootFileSystemSizeInBytes = 2 * gibibyte;
    specification.templateKey = QStringLiteral("php-") + phpVersion + QStringLiteral("-fpm-nginx");
    if (database) {
        specification.templateKey += QStringLiteral("-pdo-") + database->pdoExtension;
    }
    // Always set here, even without a database, because the start script installs nginx when it is
    // missing.
    specification.requiresPreparation = true;
    return specification;
}

TavolenContainerSpecification
TavolenProjectContainerSpecificationBuilder::openLiteSpeedSpecification(
    TavolenContainerSpecification specification,
    const QString &phpVersion,
    const std::optional<TavolenDatabaseConfiguration> &database) const
{
    // The image is published per PHP branch ("lsphp84"), never per patch release.
    const std::optional<QString> branch = core::PHPVersionCatalog::branch(phpVersion);
    // If the catalog gives branch "8.4" for "8.4.2", the tag is "1.9.1-lsphp84"; without a branch,
    // the dots of the version as written are removed instead.
    const QString tag
        = QStringLiteral("1.9.1-lsphp") + QString(branch.value_or(phpVersion)).remove(u'.');
    if (!core::ImageReference::isValidTag(tag)) {
        throw SpecificationError(SpecificationError::Case::UnusablePHPVersion, phpVersion);
    }
    specification.imageReference
        = core::ImageReference::onRegistry(
              registryHost(), QStringLiteral("litespeedtech/openlitespeed"), tag)
              .toString();
    specification.guestDirectory = QStringLiteral("/var/www/vhosts/localhost/html");
    specification.rootFileSystemSizeInBytes = 3 * gibibyte;
    // The template key keeps the full version, so patch releases get separate templates even when
    // they share one image.
    specification.templateKey = QStringLiteral("openlitespeed-1.9.1-lsphp") + phpVersion;
    if (database) {
        specification.arguments = QStringList{
            QStringLiteral("/bin/bash"),
            QStringLiteral("-c"),
            openLiteSpeedScript(),
        };
        // This suffix uses the database component identifier, for example "-mysql-environment",
        // not the PDO driver the other variants use.
        specification.templateKey += u'-' + database->componentID + QStringLiteral("-environment");
    }
    return specification;
}

} // namespace tavolen::runtime
