/*
 * Tests how a project's environment definition becomes a container specification. The definition
 * is a web server, a PHP version, an optional database and other components, and the specification
 * holds the image reference, an optional shell command, the guest directory, the sizes, the
 * template key and whether preparation is needed. The helpers build selections, definitions and
 * one fixed project. `build` runs a builder that lists only the given definition, and `buildError`
 * expects the builder to throw. Parameterised suites cover each supported variant, the shapes that
 * supports() accepts or refuses, and PHP versions that pass the catalog but cannot become image
 * tags. The remaining tests check withDatabaseHost and equality, then run the generated scripts
 * under a real shell, including an OpenLiteSpeed config rewritten in a temporary folder.
 */
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"

#include "RuntimePrinters.h"
#include "support/CaseName.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace tavolen::runtime {

namespace {

using core::EnvironmentComponentSelection;
using core::EnvironmentDefinition;
using Error = TavolenProjectContainerSpecificationError;

// Registry host put in front of every image reference; each expected reference below starts with
// it.
const QString registry = QStringLiteral("registry.test:5000");

// A null version gives a selection with no version at all, which supports() refuses for PHP (see
// PHPWithoutVersion); the third field is always true here.
EnvironmentComponentSelection component(const char *id, const char *version = nullptr)
{
    return EnvironmentComponentSelection{
        QString::fromLatin1(id),
        version ? std::optional(QString::fromLatin1(version)) : std::nullopt,
        true,
    };
}

// Only the identifier and the components vary between cases; the name key, category and the two
// flags stay fixed.
EnvironmentDefinition definition(const char *id, QList<EnvironmentComponentSelection> components)
{
    return EnvironmentDefinition{
        QString::fromLatin1(id),
        QStringLiteral("environment.name"),
        core::Environment::Category::Web,
        std::move(components),
        true,
        false,
    };
}

// The fixed UUID shows up in the specification id, lowercased and without braces, and the
// directory becomes the shared directory; a custom definition, when given, is what the builder
// uses instead of the listed one.
core::Project project(const QString &environmentID,
                      std::optional<EnvironmentDefinition> custom = std::nullopt)
{
    core::Project project;
    project.id = QUuid(QStringLiteral("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    project.name = QStringLiteral("Shop");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/ada/Sites/shop"));
    project.environmentID = environmentID;
    project.customEnvironmentDefinition = std::move(custom);
    return project;
}

// The builder lists only this definition and the project points at its id, so lookup succeeds and
// any failure comes from the definition itself.
TavolenContainerSpecification build(const EnvironmentDefinition &environment)
{
    const TavolenProjectContainerSpecificationBuilder builder({environment}, registry);
    return builder.specification(project(environment.id));
}

// Gives back the error that specification() throws; when nothing is thrown, it records a non-fatal
// failure and returns a placeholder with an empty name, so the caller's comparison fails as well.
Error buildError(const TavolenProjectContainerSpecificationBuilder &builder,
                 const core::Project &subject)
{
    // Only the exception matters, so the result is discarded.
    try {
        (void)builder.specification(subject);
    } catch (const Error &error) {
        return error;
    }
    ADD_FAILURE() << "the specification was built";
    return Error(Error::Case::EnvironmentNotFound, QString());
}

// Expected start of a MySQL-backed script; the extension is built only when `php -m` does not
// already list it, so a restarted container skips the install.
const QString mysqlBootstrap = QStringLiteral(
    "if ! php -m | grep -qi '^pdo_mysql$'; then docker-php-ext-install pdo_mysql; fi;");
// PostgreSQL needs build dependencies and client headers to compile the extension; they and the
// package lists are purged again once it is installed.
const QString pgsqlBootstrap = QStringLiteral(
    "if ! php -m | grep -qi '^pdo_pgsql$'; then apt-get update && apt-get install -y "
    "--no-install-recommends $PHPIZE_DEPS libpq-dev && docker-php-ext-install pdo_pgsql && "
    "apt-get purge -y --auto-remove $PHPIZE_DEPS libpq-dev && rm -rf /var/lib/apt/lists/*; fi;");

// The fields that differ between the variants; the rest is checked once for all.
struct VariantCase
{
    const char *name;
    QList<EnvironmentComponentSelection> components;
    // Full expected reference, registry included.
    const char *imageReference;
    // Absent: the image's own command; otherwise the shell and the start of its script.
    std::optional<QStringList> argumentsStart;
    const char *guestDirectory;
    // Two gibibytes for the PHP images, three for OpenLiteSpeed.
    quint64 rootFileSystemSizeInBytes;
    const char *templateKey;
    // Not the same as having a script: OpenLiteSpeed with MySQL has a script but expects false.
    bool requiresPreparation;
};

class BuildsApplicationSpecification : public ::testing::TestWithParam<VariantCase>
{};

TEST_P(BuildsApplicationSpecification, ForTheWebServerAndDatabase)
{
    const VariantCase &variant = GetParam();
    const EnvironmentDefinition environment = definition("chosen", variant.components);
    const TavolenContainerSpecification specification = build(environment);

    // The id is derived from the project UUID, lowercased and without braces.
    EXPECT_EQ(specification.id, u"tavolen-6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(specification.imageReference, QString::fromLatin1(variant.imageReference));
    // Fatal so that the dereferences below never run on an absent list.
    ASSERT_EQ(specification.arguments.has_value(), variant.argumentsStart.has_value());
    if (variant.argumentsStart) {
        // Only a prefix of the script, the third element, is compared; the ApplicationScripts
        // tests check the rest by running it.
        ASSERT_EQ(specification.arguments->size(), 3);
        EXPECT_EQ(specification.arguments->mid(0, 2), variant.argumentsStart->mid(0, 2));
        EXPECT_TRUE(specification.arguments->at(2).startsWith(variant.argumentsStart->at(2)))
            << specification.arguments->at(2).toStdString();
    }
    // Database variables arrive only later, through withDatabaseHost.
    EXPECT_TRUE(specification.environment.isEmpty());
    EXPECT_EQ(specification.sharedDirectory,
              QUrl::fromLocalFile(QStringLiteral("/home/ada/Sites/shop")));
    EXPECT_EQ(specification.guestDirectory, QString::fromLatin1(variant.guestDirectory));
    // Two CPUs and one gibibyte of memory for every variant.
    EXPECT_EQ(specification.cpus, 2);
    EXPECT_EQ(specification.memoryInBytes, gibibyte);
    EXPECT_EQ(specification.rootFileSystemSizeInBytes, variant.rootFileSystemSizeInBytes);
    EXPECT_TRUE(specification.networking);
    EXPECT_EQ(specification.templateKey, QString::fromLatin1(variant.templateKey));
    EXPECT_EQ(specification.requiresPreparation, variant.requiresPreparation);
    // The chosen definition is carried into the specification unchanged.
    EXPECT_EQ(specification.environmentDefinition, environment);
    EXPECT_EQ(specification.environmentComponentRole,
              core::StoredEnvironmentComponentRole::Application);
}

// Expected `/bin/sh -c` arguments; the script passed here is only the start that the real one must
// begin with.
QStringList shell(const QString &scriptStart)
{
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c"), scriptStart};
}

// `set -eu` stops the script at the first failing command or unset variable, and nginx is
// installed only when it is missing from the image.
const QString nginxInstall = QStringLiteral("set -eu; if ! command -v nginx >/dev/null 2>&1; "
                                            "then apt-get update; apt-get install -y "
                                            "--no-install-recommends nginx; rm -rf "
                                            "/var/lib/apt/lists/*; fi; ");

// The cases show how values are derived. Apache with PHP 8.4 and MySQL gives the 8.4-apache image
// and the key php-8.4-apache-pdo-mysql. MariaDB picks the same MySQL driver, and node changes
// nothing. nginx uses the -fpm image and always needs a script, because nginx is installed at
// start. For OpenLiteSpeed, PHP 8.4.11 gives the tag lsphp84 from the branch, while the key keeps
// 8.4.11.
INSTANTIATE_TEST_SUITE_P(
    Variants,
    BuildsApplicationSpecification,
    ::testing::Values(
        VariantCase{"ApacheWithoutDatabase",
                    {component("apache"), component("php", "8.4")},
                    "registry.test:5000/library/php:8.4-apache",
                    std::nullopt,
                    "/var/www/html",
                    2 * gibibyte,
                    "php-8.4-apache",
                    false},
        VariantCase{"ApacheWithMySQL",
                    {component("apache"), component("php", "8.4"), component("mysql", "8.4")},
                    "registry.test:5000/library/php:8.4-apache",
                    shell(mysqlBootstrap + QStringLiteral(" exec apache2-foreground")),
                    "/var/www/html",
                    2 * gibibyte,
                    "php-8.4-apache-pdo-mysql",
                    true},
        VariantCase{"ApacheWithMariaDBUsesTheMySQLDriver",
                    {component("apache"), component("php", "8.4"), component("mariadb", "11.8")},
                    "registry.test:5000/library/php:8.4-apache",
                    shell(mysqlBootstrap + QStringLiteral(" exec apache2-foreground")),
                    "/var/www/html",
                    2 * gibibyte,
                    "php-8.4-apache-pdo-mysql",
                    true},
        VariantCase{"ApacheWithPostgreSQLAndNode",
                    {component("node", "24"),
                     component("apache"),
                     component("php", "8.3"),
                     component("postgresql", "17")},
                    "registry.test:5000/library/php:8.3-apache",
                    shell(pgsqlBootstrap + QStringLiteral(" exec apache2-foreground")),
                    "/var/www/html",
                    2 * gibibyte,
                    "php-8.3-apache-pdo-pgsql",
                    true},
        VariantCase{"ApacheWithAPatchVersion",
                    {component("apache"), component("php", "8.4.11")},
                    "registry.test:5000/library/php:8.4.11-apache",
                    std::nullopt,
                    "/var/www/html",
                    2 * gibibyte,
                    "php-8.4.11-apache",
                    false},
        // Both pass as one database, but no configuration resolves for two selections.
        VariantCase{"ApacheWithTheSameDatabaseTwiceHasNone",
                    {component("apache"),
                     component("php", "8.4"),
                     component("mysql", "8.4"),
                     component("mysql", "8.4")},
                    "registry.test:5000/library/php:8.4-apache",
                    std::nullopt,
                    "/var/www/html",
                    2 * gibibyte,
                    "php-8.4-apache",
                    false},
        VariantCase{"NginxWithoutDatabase",
                    {component("nginx"), component("php", "8.3")},
                    "registry.test:5000/library/php:8.3-fpm",
                    shell(nginxInstall + QStringLiteral("printf '%s\n' 'server {'")),
                    "/var/www/html",
                    2 * gibibyte,
                    "php-8.3-fpm-nginx",
                    true},
        VariantCase{"NginxWithMySQL",
                    {component("nginx"), component("php", "8.4"), component("mysql", "8.4")},
                    "registry.test:5000/library/php:8.4-fpm",
                    shell(nginxInstall + mysqlBootstrap + QStringLiteral(" printf '%s\n'")),
                    "/var/www/html",
                    2 * gibibyte,
                    "php-8.4-fpm-nginx-pdo-mysql",
                    true},
        VariantCase{"OpenLiteSpeedWithoutDatabase",
                    {component("openlitespeed"), component("php", "8.3")},
                    "registry.test:5000/litespeedtech/openlitespeed:1.9.1-lsphp83",
                    std::nullopt,
                    "/var/www/vhosts/localhost/html",
                    3 * gibibyte,
                    "openlitespeed-1.9.1-lsphp8.3",
                    false},
        VariantCase{
            "OpenLiteSpeedWithMySQL",
            {component("openlitespeed"), component("php", "8.3"), component("mysql", "8.4")},
            "registry.test:5000/litespeedtech/openlitespeed:1.9.1-lsphp83",
            QStringList{QStringLiteral("/bin/bash"),
                        QStringLiteral("-c"),
                        QStringLiteral("set -eu; config=/usr/local/lsws/conf/")},
            "/var/www/vhosts/localhost/html",
            3 * gibibyte,
            "openlitespeed-1.9.1-lsphp8.3-mysql-environment",
            false},
        // Images exist per PHP branch only; the key keeps the version as written.
        VariantCase{"OpenLiteSpeedTagFromTheBranch",
                    {component("openlitespeed"), component("php", "8.4.11")},
                    "registry.test:5000/litespeedtech/openlitespeed:1.9.1-lsphp84",
                    std::nullopt,
                    "/var/www/vhosts/localhost/html",
                    3 * gibibyte,
                    "openlitespeed-1.9.1-lsphp8.4.11",
                    false}),
    testing::CaseName());

// A component list and whether supports() should accept it.
struct SupportCase
{
    const char *name;
    QList<EnvironmentComponentSelection> components;
    bool supported;
};

class SupportsDefinition : public ::testing::TestWithParam<SupportCase>
{};

TEST_P(SupportsDefinition, ByItsShape)
{
    const EnvironmentDefinition environment = definition("shape", GetParam().components);
    EXPECT_EQ(TavolenProjectContainerSpecificationBuilder::supports(environment),
              GetParam().supported);
    // A refused shape must also make building throw UnsupportedEnvironment naming the definition
    // id, so supports() and specification() agree.
    if (!GetParam().supported) {
        const TavolenProjectContainerSpecificationBuilder builder({environment}, registry);
        EXPECT_EQ(buildError(builder, project(environment.id)),
                  Error(Error::Case::UnsupportedEnvironment, QStringLiteral("shape")));
    }
}

// Together the cases show the accepted shape: one web server kind (repeats count once), a
// versioned PHP from the catalog with at most three pieces, at most one database engine with a
// catalog version, and node as the only extra. Only the first PHP selection is read. OpenLiteSpeed
// also refuses PHP 8.1 and PostgreSQL.
INSTANTIATE_TEST_SUITE_P(
    Shapes,
    SupportsDefinition,
    ::testing::Values(
        SupportCase{"ApacheAndNginx",
                    {component("apache"), component("nginx"), component("php", "8.4")},
                    false},
        SupportCase{"NoWebServer", {component("php", "8.4"), component("mysql", "8.4")}, false},
        SupportCase{"WebServerTwiceCountsOnce",
                    {component("apache"), component("apache"), component("php", "8.4")},
                    true},
        SupportCase{"NoPHP", {component("apache")}, false},
        SupportCase{"PHPWithoutVersion", {component("apache"), component("php")}, false},
        SupportCase{"OnlyTheFirstPHPCounts",
                    {component("apache"), component("php"), component("php", "8.4")},
                    false},
        SupportCase{"PHPOutsideTheCatalog", {component("apache"), component("php", "5.6")}, false},
        SupportCase{"PHPWithFourPieces", {component("apache"), component("php", "8.4.1.2")}, false},
        SupportCase{"ExtraComponent",
                    {component("apache"), component("php", "8.4"), component("redis", "7")},
                    false},
        SupportCase{"MySQLAndPostgreSQL",
                    {component("apache"),
                     component("php", "8.4"),
                     component("mysql", "8.4"),
                     component("postgresql", "17")},
                    false},
        SupportCase{"DatabaseVersionOutsideTheCatalog",
                    {component("apache"), component("php", "8.4"), component("mysql", "5.7")},
                    false},
        SupportCase{"OpenLiteSpeedWithAnOldBranch",
                    {component("openlitespeed"), component("php", "8.1")},
                    false},
        SupportCase{
            "OpenLiteSpeedWithPostgreSQL",
            {component("openlitespeed"), component("php", "8.4"), component("postgresql", "17")},
            false},
        SupportCase{"NginxWithNodeAndMariaDB",
                    {component("nginx"),
                     component("php", "8.2"),
                     component("node", "24"),
                     component("mariadb", "11.8")},
                    true}),
    testing::CaseName());

TEST(TavolenProjectContainerSpecificationBuilder, FindsTheProjectsDefinition)
{
    // Both definitions share the id "twin", so the result shows which one lookup picks.
    const EnvironmentDefinition first
        = definition("twin", {component("apache"), component("php", "8.4")});
    const EnvironmentDefinition second
        = definition("twin", {component("nginx"), component("php", "8.4")});
    const EnvironmentDefinition custom
        = definition("custom", {component("openlitespeed"), component("php", "8.4")});
    // The custom definition is not listed; it reaches the builder only through the project.
    const TavolenProjectContainerSpecificationBuilder builder({first, second}, registry);

    EXPECT_EQ(builder.specification(project(QStringLiteral("twin"))).environmentDefinition, first)
        << "the first listed definition wins";
    EXPECT_EQ(builder.specification(project(QStringLiteral("twin"), custom)).environmentDefinition,
              custom)
        << "a custom definition overrides a listed identifier";
    EXPECT_EQ(builder.specification(project(QStringLiteral("gone"), custom)).environmentDefinition,
              custom)
        << "a custom definition needs no listed identifier";

    // Lookup compares ids exactly, so "Twin" does not find "twin", and the error carries the id as
    // the project wrote it.
    const Error missing = buildError(builder, project(QStringLiteral("Twin")));
    EXPECT_EQ(missing, Error(Error::Case::EnvironmentNotFound, QStringLiteral("Twin")));
    EXPECT_EQ(missing.description(), u"Environment Twin could not be found.");
    // Only the id is inserted into each message.
    EXPECT_EQ(Error(Error::Case::UnsupportedEnvironment, QStringLiteral("x")).description(),
              u"Environment x is not supported by Tavolen Runtime yet.");
}

struct UnusableVersionCase
{
    const char *name;
    const char *webServer;
    const char *phpVersion;
};

class RefusesPHPVersion : public ::testing::TestWithParam<UnusableVersionCase>
{};

// The catalog reads only the first two pieces; the rest would reach image tags and template keys,
// which name folders.
TEST_P(RefusesPHPVersion, ThatCannotBeAnImageTag)
{
    const UnusableVersionCase &version = GetParam();
    const EnvironmentDefinition environment
        = definition("odd", {component(version.webServer), component("php", version.phpVersion)});
    // Fatal, so the error checked below comes from the tag check and not from the shape check.
    ASSERT_TRUE(TavolenProjectContainerSpecificationBuilder::supports(environment));
    const TavolenProjectContainerSpecificationBuilder builder({environment}, registry);
    const Error error = buildError(builder, project(environment.id));
    // The error carries the version exactly as written.
    EXPECT_EQ(error,
              Error(Error::Case::UnusablePHPVersion, QString::fromLatin1(version.phpVersion)));
    EXPECT_TRUE(error.description().contains(QString::fromLatin1(version.phpVersion)));
}

// Each version passes supports() yet has a character or a position that an image tag refuses.
INSTANTIATE_TEST_SUITE_P(
    Versions,
    RefusesPHPVersion,
    ::testing::Values(UnusableVersionCase{"Slash", "apache", "8.4../etc"},
                      UnusableVersionCase{"Blank", "nginx", "8.4.1 x"},
                      UnusableVersionCase{"Colon", "apache", "8.4.latest:x"},
                      UnusableVersionCase{"SlashUnderOpenLiteSpeed", "openlitespeed", "8.4.x/y"},
                      UnusableVersionCase{"LeadingDot", "apache", ".8.4"}),
    testing::CaseName());

// Underscore and hyphen are allowed in tags, so 8.4.0_RC-1 goes into the tag unchanged, before the
// -apache suffix.
TEST(TavolenProjectContainerSpecificationBuilder, AcceptsTagCharactersInTheThirdPiece)
{
    const TavolenContainerSpecification specification
        = build(definition("rc", {component("apache"), component("php", "8.4.0_RC-1")}));
    EXPECT_EQ(specification.imageReference, u"registry.test:5000/library/php:8.4.0_RC-1-apache");
}

// Dereferenced without a check; resolve is expected to succeed for PostgreSQL 17, as the database
// configuration test shows.
TavolenDatabaseConfiguration postgres()
{
    return *TavolenDatabaseConfiguration::resolve(definition("db", {component("postgresql", "17")}),
                                                  registry);
}

TEST(TavolenContainerSpecification, WithDatabaseHostReplacesTheWholeEnvironment)
{
    TavolenContainerSpecification specification
        = build(definition("apache", {component("apache"), component("php", "8.4")}));
    // The old entries, including a stale DB_HOST, must be gone after the call rather than merged.
    specification.environment.insert(QStringLiteral("APP_ENV"), QStringLiteral("local"));
    specification.environment.insert(QStringLiteral("DB_HOST"), QStringLiteral("old"));

    const TavolenContainerSpecification connected
        = specification.withDatabaseHost(QStringLiteral("192.168.64.5"), postgres());

    // DB_DRIVER holds the component id, not the configuration's driver field (pgsql), and DB_PORT
    // comes from the engine's port.
    const QMap<QString, QString> expected{
        {QStringLiteral("DB_DATABASE"), QStringLiteral("tavolen")},
        {QStringLiteral("DB_DRIVER"), QStringLiteral("postgresql")},
        {QStringLiteral("DB_DISPLAY_NAME"), QStringLiteral("PostgreSQL")},
        {QStringLiteral("DB_HOST"), QStringLiteral("192.168.64.5")},
        {QStringLiteral("DB_PASSWORD"), QStringLiteral("quelbar")},
        {QStringLiteral("DB_PORT"), QStringLiteral("5432")},
        {QStringLiteral("DB_USERNAME"), QStringLiteral("tavolen")},
    };
    EXPECT_EQ(connected.environment, expected);
    // Putting the old environment back and comparing whole specifications shows that only the
    // environment changed.
    TavolenContainerSpecification rest = connected;
    rest.environment = specification.environment;
    EXPECT_EQ(rest, specification) << "every other field is kept";
}

TEST(TavolenContainerSpecification, EqualityMindsAbsentVersusEmptyArgumentsOnly)
{
    // Default-constructed specifications differ only in how their maps were filled.
    TavolenContainerSpecification first;
    first.environment.insert(QStringLiteral("A"), QStringLiteral("1"));
    first.environment.insert(QStringLiteral("B"), QStringLiteral("2"));
    TavolenContainerSpecification second;
    second.environment.insert(QStringLiteral("B"), QStringLiteral("2"));
    second.environment.insert(QStringLiteral("A"), QStringLiteral("1"));
    EXPECT_EQ(first, second) << "the order a map was filled in does not count";

    // Absent arguments mean the image's own command, so an empty list must not compare equal to
    // them.
    second.arguments = QStringList();
    EXPECT_NE(first, second) << "absent arguments differ from an empty list";
}

// Runs a script with a shell and gives its standard output; fails the test when it fails.
QByteArray runShell(const QString &shellProgram,
                    const QString &script,
                    const QProcessEnvironment &environment
                    = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(shellProgram, {QStringLiteral("-c"), script});
    // The checks are non-fatal, so the output is still returned after a failure.
    EXPECT_TRUE(process.waitForFinished(int(testing::generousDeadline.count())));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // Standard error is shown only when the exit code is wrong.
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

TEST(ApplicationScripts, ParseAsShellScripts)
{
    for (const char *webServer : {"apache", "nginx", "openlitespeed"}) {
        for (const char *database : {"mysql", "postgresql"}) {
            // OpenLiteSpeed with PostgreSQL is refused by supports(), so building it would throw.
            if (QByteArrayView(webServer) == "openlitespeed"
                && QByteArrayView(database) == "postgresql") {
                continue;
            }
            const TavolenContainerSpecification specification = build(definition(
                "script",
                {component(webServer),
                 component("php", "8.4"),
                 component(database, QByteArrayView(database) == "mysql" ? "8.4" : "17")}));
            ASSERT_TRUE(specification.arguments);
            const QStringList &arguments = *specification.arguments;
            SCOPED_TRACE(arguments.at(2).toStdString());
            // `set -n` parses without executing, so no package is installed. The script runs under
            // its own shell, the first argument, which is /bin/bash for OpenLiteSpeed.
            runShell(arguments.at(0), QStringLiteral("set -n; ") + arguments.at(2));
        }
    }
}

TEST(ApplicationScripts, NginxSiteIsWrittenVerbatim)
{
    const QString script = build(definition("nginx", {component("nginx"), component("php", "8.4")}))
                               .arguments->at(2);
    const QString ending = QStringLiteral(
        " > /etc/nginx/sites-available/default; php-fpm -D; exec nginx -g 'daemon off;'");
    // The fixed ending is what lets the printf part be cut out below.
    ASSERT_TRUE(script.endsWith(ending)) << "nginx replaces the shell at the end";
    // The slice runs from the first printf up to the redirect that writes the site file.
    const qsizetype printfStart = script.indexOf(QStringLiteral("printf "));
    const qsizetype redirect = script.size() - ending.size();
    ASSERT_GE(printfStart, 0);

    // Running only the printf prints the site instead of writing it into the system path.
    const QByteArray site
        = runShell(QStringLiteral("/bin/sh"), script.mid(printfStart, redirect - printfStart));
    // The dollar signs arrive unchanged, so the shell quoting keeps nginx's own variables out of
    // shell expansion.
    EXPECT_EQ(site,
              "server {\n"
              "    listen 80 default_server;\n"
              "    server_name _;\n"
              "    root /var/www/html;\n"
              "    index index.php index.html;\n"
              "    location / { try_files $uri $uri/ /index.php?$query_string; }\n"
              "    location ~ \\.php$ {\n"
              "        try_files $uri =404;\n"
              "        include fastcgi_params;\n"
              "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
              "        fastcgi_pass 127.0.0.1:9000;\n"
              "    }\n"
              "}\n");
}

TEST(ApplicationScripts, OpenLiteSpeedHandsTheDatabaseVariablesToPHP)
{
    const testing::TemporaryFolder folder;
    // Two lsphp blocks, the second with odd spacing and no space before the brace, hold old DB_
    // lines among other settings.
    const QString config = folder.write(QStringLiteral("httpd_config.conf"),
                                        "serverName tavolen\n"
                                        "extProcessor lsphp {\n"
                                        "    type lsapi\n"
                                        "    env DB_HOST=10.0.0.9\n"
                                        "    env DB_OLD_NAME=x\n"
                                        "    env PHP_LSAPI_CHILDREN=10\n"
                                        "}\n"
                                        "  extProcessor   lsphp{\n"
                                        "}\n");
    QString script = build(definition("ols",
                                      {component("openlitespeed"),
                                       component("php", "8.4"),
                                       component("mariadb", "11.8")}))
                         .arguments->at(2);
    // Prefix and suffix are asserted so that the replacements below hit the intended text.
    ASSERT_TRUE(script.startsWith(
        QStringLiteral("set -eu; config=/usr/local/lsws/conf/httpd_config.conf; ")));
    ASSERT_TRUE(script.endsWith(QStringLiteral("exec /entrypoint.sh")));
    // Points the script at the temporary config instead of the server's path.
    script.replace(QStringLiteral("/usr/local/lsws/conf/httpd_config.conf"), config);
    // Swaps the entrypoint for an echo, so a finished script prints "started".
    script.replace(QStringLiteral("exec /entrypoint.sh"), QStringLiteral("exec echo started"));

    // A minimal environment: PATH plus the database variables that withDatabaseHost would set.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("DB_DATABASE"), QStringLiteral("tavolen"));
    environment.insert(QStringLiteral("DB_HOST"), QStringLiteral("192.168.64.7"));
    environment.insert(QStringLiteral("DB_PASSWORD"), QStringLiteral("quelbar"));
    environment.insert(QStringLiteral("DB_PORT"), QStringLiteral("3306"));
    environment.insert(QStringLiteral("DB_USERNAME"), QStringLiteral("tavolen"));
    environment.insert(QStringLiteral("DB_DRIVER"), QStringLiteral("mariadb"));

    EXPECT_EQ(runShell(QStringLiteral("/bin/bash"), script, environment), "started\n");
    // The five connection variables, in name order, are inserted right after each block's opening
    // line; DB_DRIVER is not among them.
    const QByteArray injected = "    env DB_DATABASE=tavolen\n"
                                "    env DB_HOST=192.168.64.7\n"
                                "    env DB_PASSWORD=quelbar\n"
                                "    env DB_PORT=3306\n"
                                "    env DB_USERNAME=tavolen\n";
    // Every old `env DB_` line is dropped from both blocks, while the other lines keep their
    // order.
    EXPECT_EQ(folder.read(QStringLiteral("httpd_config.conf")),
              "serverName tavolen\n"
              "extProcessor lsphp {\n"
                  + injected
                  + "    type lsapi\n"
                    "    env PHP_LSAPI_CHILDREN=10\n"
                    "}\n"
                    "  extProcessor   lsphp{\n"
                  + injected + "}\n");
    // No working file is left next to the config.
    EXPECT_FALSE(QFileInfo::exists(config + QStringLiteral(".tavolen")));

    // A second start finds its own lines and replaces them rather than adding more.
    runShell(QStringLiteral("/bin/bash"), script, environment);
    // Two means one line per block, so the second run replaced its own lines instead of appending.
    EXPECT_EQ(folder.read(QStringLiteral("httpd_config.conf")).count("env DB_HOST="), 2);
}

} // namespace

} // namespace tavolen::runtime
