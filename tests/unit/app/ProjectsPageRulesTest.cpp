// What the projects page derives for rows and sheets: a project's pageEnvironment, the settings
// sheet's choices, the plain HTTP address, the logs offered and the address on the network.
#include "app/ProjectsPageRules.h"

#include "core/ComponentCatalog.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "unit/core/RecordPrinters.h"

#include <gtest/gtest.h>

namespace tavolen::app {
namespace {

using Kind = core::EnvironmentService::Kind;

// Derives the name key from the ID; services default to none, so the fixture's environments carry
// no services.
core::Environment pageEnvironment(const QString &id, QList<core::EnvironmentService> services = {})
{
    core::Environment made;
    made.id = id;
    made.nameLocalizationKey = id + QStringLiteral(".name");
    made.services = std::move(services);
    return made;
}

// The name key is service.<id>.name; the remaining values are passed positionally as given.
core::EnvironmentService service(const QString &id, Kind kind)
{
    return core::EnvironmentService{
        id, kind, QStringLiteral("service.") + id + QStringLiteral(".name"), std::nullopt, true};
}

// Each call draws a fresh UUID, so projects made here never share an ID; shop.test is the domain
// the HTTP address test expects.
core::Project project(const QString &environmentID)
{
    core::Project made;
    made.id = QUuid::createUuid();
    made.name = QStringLiteral("Shop");
    made.localDomain = QStringLiteral("shop.test");
    made.environmentID = environmentID;
    return made;
}

// Three components; the PHP version passed in decides whether the catalog can resolve the
// definition, as with m_php versus 4.0 below.
core::EnvironmentDefinition customDefinition(const QString &phpVersion)
{
    core::EnvironmentDefinition made;
    made.id = QStringLiteral("custom-shop");
    made.nameLocalizationKey = QStringLiteral("environment.custom.name");
    made.components = {{QStringLiteral("nginx"), std::nullopt, true},
                       {QStringLiteral("php"), phpVersion, true},
                       {QStringLiteral("node"), QStringLiteral("24"), true}};
    return made;
}

QStringList environmentIDs(const QList<core::Environment> &environments)
{
    QStringList list;
    for (const core::Environment &entry : environments) {
        list.append(entry.id);
    }
    return list;
}

// m_catalog is declared before m_php, so it is built first; m_php takes the catalog's first PHP
// version, one it can resolve.
class ProjectsPageRulesTest : public ::testing::Test
{
protected:
    core::BuiltInComponentCatalog m_catalog;
    QList<core::Environment> m_available{pageEnvironment(QStringLiteral("apache-php-8.4")),
                                         pageEnvironment(QStringLiteral("nginx-php-8.4"))};
    QString m_php = m_catalog.component(u"php")->availableVersions.first();
};

TEST_F(ProjectsPageRulesTest, AProjectsEnvironmentIsItsResolvedDefinitionOrAnAvailableOne)
{
    // A project without a custom definition is looked up by environmentID among the available
    // environments; an unknown ID gives none.
    EXPECT_EQ(ProjectsPageRules::environment(
                  project(QStringLiteral("nginx-php-8.4")), m_available, m_catalog),
              m_available.at(1));
    EXPECT_EQ(
        ProjectsPageRules::environment(project(QStringLiteral("gone")), m_available, m_catalog),
        std::nullopt);

    core::Project custom = project(QStringLiteral("custom-shop"));
    custom.customEnvironmentDefinition = customDefinition(m_php);
    const std::optional<core::Environment> resolved
        = ProjectsPageRules::environment(custom, m_available, m_catalog);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->id, QStringLiteral("custom-shop"));
    // Resolution turned each of the three components into one service.
    EXPECT_EQ(resolved->services.size(), 3);

    // A definition the catalog cannot resolve gives none, even with an available namesake.
    custom.customEnvironmentDefinition = customDefinition(QStringLiteral("4.0"));
    // The custom definition wins over environmentID: even though apache-php-8.4 is available, the
    // failed resolution gives none.
    custom.environmentID = QStringLiteral("apache-php-8.4");
    EXPECT_EQ(ProjectsPageRules::environment(custom, m_available, m_catalog), std::nullopt);
}

TEST_F(ProjectsPageRulesTest, SettingsListTheProjectsOwnEnvironmentFirstWhenItIsNotReadyMade)
{
    const QList<core::Environment> readyMade{m_available.at(0)};
    // The sheet offers the ready-made list. A project on an environment outside that list gets it
    // put first, while one on a ready-made environment sees no duplicate.
    EXPECT_EQ(environmentIDs(ProjectsPageRules::settingsEnvironments(
                  project(QStringLiteral("apache-php-8.4")), readyMade, m_available, m_catalog)),
              QStringList{QStringLiteral("apache-php-8.4")});
    EXPECT_EQ(environmentIDs(ProjectsPageRules::settingsEnvironments(
                  project(QStringLiteral("nginx-php-8.4")), readyMade, m_available, m_catalog)),
              (QStringList{QStringLiteral("nginx-php-8.4"), QStringLiteral("apache-php-8.4")}));
    // An unresolvable custom environment adds nothing, leaving only the ready-made list.
    core::Project unresolved = project(QStringLiteral("custom-shop"));
    unresolved.customEnvironmentDefinition = customDefinition(QStringLiteral("4.0"));
    EXPECT_EQ(environmentIDs(ProjectsPageRules::settingsEnvironments(
                  unresolved, readyMade, m_available, m_catalog)),
              QStringList{QStringLiteral("apache-php-8.4")});
}

TEST_F(ProjectsPageRulesTest, ThePlainAddressNeedsARuntimeHost)
{
    core::Project runningProject = project(QStringLiteral("apache-php-8.4"));
    runningProject.state = core::ProjectState::running();
    // A running state alone is not enough; once runtimeHost is set, the address is plain HTTP at
    // the local domain, not at the host's address.
    EXPECT_EQ(ProjectsPageRules::httpURL(runningProject), std::nullopt);
    runningProject.runtimeHost = QStringLiteral("10.77.0.2");
    EXPECT_EQ(ProjectsPageRules::httpURL(runningProject), QUrl(QStringLiteral("http://shop.test")));
}

TEST_F(ProjectsPageRulesTest, LogsOfferedFollowTheEnvironmentsServices)
{
    using LogService = core::ProjectLogService;
    const auto web = service(QStringLiteral("apache"), Kind::WebServer);
    const auto runtime = service(QStringLiteral("php"), Kind::ApplicationRuntime);
    const auto database = service(QStringLiteral("postgresql"), Kind::Database);
    const auto node = service(QStringLiteral("node"), Kind::ApplicationRuntime);
    // App and Https are always offered, first and last. A Database-kind service adds Database, and
    // the node service adds Node, in that order. The web server and the php runtime add nothing,
    // so the ApplicationRuntime kind alone does not bring Node.
    for (const auto &[label, given, expected] :
         {std::tuple{"none",
                     std::optional<core::Environment>(),
                     QList{LogService::App, LogService::Https}},
          std::tuple{"web",
                     std::optional(pageEnvironment(QStringLiteral("e"), {web, runtime})),
                     QList{LogService::App, LogService::Https}},
          std::tuple{"database",
                     std::optional(pageEnvironment(QStringLiteral("e"), {web, runtime, database})),
                     QList{LogService::App, LogService::Database, LogService::Https}},
          std::tuple{"node",
                     std::optional(pageEnvironment(QStringLiteral("e"), {node, web})),
                     QList{LogService::App, LogService::Node, LogService::Https}},
          std::tuple{
              "all",
              std::optional(pageEnvironment(QStringLiteral("e"), {node, database})),
              QList{LogService::App, LogService::Database, LogService::Node, LogService::Https}}}) {
        EXPECT_EQ(ProjectsPageRules::logServices(given), expected) << label;
    }
}

// hostName is passed to lanURL beside a project carrying httpsPort; url is the expected address as
// a string, or none.
struct AddressCase
{
    std::string name;
    std::optional<QString> hostName;
    std::optional<qint64> httpsPort;
    std::optional<QString> url;
};

class ProjectsPageLANAddressTest : public ::testing::TestWithParam<AddressCase>
{};

TEST_P(ProjectsPageLANAddressTest, IsHTTPSOnTheHostNameAndTheProjectsPort)
{
    core::Project shared = project(QStringLiteral("apache-php-8.4"));
    shared.httpsPort = GetParam().httpsPort;
    const std::optional<QUrl> url = ProjectsPageRules::lanURL(GetParam().hostName, shared);
    EXPECT_EQ(url ? std::optional(url->toString()) : std::nullopt, GetParam().url);
}

// With no project port the address uses 8443, and host names are lowercased. A missing or empty
// host name, or a port above 65535, gives no address.
INSTANTIATE_TEST_SUITE_P(
    Addresses,
    ProjectsPageLANAddressTest,
    ::testing::Values(AddressCase{"DefaultPort",
                                  QStringLiteral("studio.local"),
                                  std::nullopt,
                                  QStringLiteral("https://studio.local:8443")},
                      AddressCase{"ProjectsPort",
                                  QStringLiteral("studio.local"),
                                  8444,
                                  QStringLiteral("https://studio.local:8444")},
                      AddressCase{"CapitalsLowered",
                                  QStringLiteral("Ada-Laptop.local"),
                                  std::nullopt,
                                  QStringLiteral("https://ada-laptop.local:8443")},
                      AddressCase{"NoHostName", std::nullopt, 8443, std::nullopt},
                      AddressCase{"EmptyHostName", QString(), 8443, std::nullopt},
                      AddressCase{
                          "PortOutOfRange", QStringLiteral("studio.local"), 70000, std::nullopt}),
    testing::CaseName());

} // namespace
} // namespace tavolen::app
