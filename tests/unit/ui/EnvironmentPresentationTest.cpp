/*
 * Checks the text, sizes and symbols that EnvironmentPresentation derives from environments and
 * runtime images, with English applied before each test. The helpers build services and
 * environments that all share the same name localization key, so differences in the titles come
 * from the environment id and its services. The later tests cover role titles for disk images,
 * sums over disk images, and a bundled symbol for each service kind.
 */
#include "ui/EnvironmentPresentation.h"

#include "core/ComponentCatalog.h"
#include "ui/ByteCountFormat.h"
#include "ui/Icons.h"
#include "ui/InterfaceTranslator.h"

#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

using Role = core::StoredEnvironmentComponentRole;
using Kind = core::EnvironmentService::Kind;

// Builds a service from ASCII literals, with the version left optional so web servers can have
// none.
core::EnvironmentService
service(const char *id, Kind kind, const char *key, std::optional<QString> version)
{
    return {QString::fromLatin1(id), kind, QString::fromLatin1(key), std::move(version), true};
}

// Every environment gets the same name key and HTTPS support, so only the id and the service list
// vary between cases.
core::Environment environment(const char *id, QList<core::EnvironmentService> services)
{
    core::Environment result;
    result.id = QString::fromLatin1(id);
    result.nameLocalizationKey = QStringLiteral("environment.apachePHPMySQL.8.4.name");
    result.services = std::move(services);
    result.supportsHTTPS = true;
    return result;
}

// Apache has no version, so it shows as plain "Apache" in summaries.
const core::EnvironmentService apache
    = service("apache", Kind::WebServer, "service.apache.name", std::nullopt);
const core::EnvironmentService php
    = service("php", Kind::ApplicationRuntime, "service.php.name", QStringLiteral("8.4.24"));
const core::EnvironmentService mysql
    = service("mysql", Kind::Database, "service.mysql.name", QStringLiteral("8.4.11"));
const core::EnvironmentService mariadb
    = service("mariadb", Kind::Database, "service.mariadb.name", QStringLiteral("11.8.8"));

class EnvironmentPresentationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InterfaceTranslator::apply(app::InterfaceLanguage::resolve(u"english"));
    }
};

TEST_F(EnvironmentPresentationTest, CustomEnvironmentsAreTitledWithTheirServices)
{
    const core::Environment custom
        = environment("custom-apache-php-8.4.24-mysql-8.4.11", {apache, php, mysql});
    // For a custom id, the title is the service summary itself: each service's name and version
    // joined with " · ".
    EXPECT_EQ(EnvironmentPresentation::title(custom), u"Apache · PHP 8.4.24 · MySQL 8.4.11");
    EXPECT_EQ(EnvironmentPresentation::serviceSummary(custom),
              u"Apache · PHP 8.4.24 · MySQL 8.4.11");
}

TEST_F(EnvironmentPresentationTest, BuiltInEnvironmentsAreTitledWithTheirName)
{
    const core::Environment builtIn = environment("apache-php-8.4-mysql-8.4", {apache, php, mysql});
    // A built-in id is titled from its name key, while the summary still lists the full service
    // versions.
    EXPECT_EQ(EnvironmentPresentation::title(builtIn), u"Apache + PHP 8.4 + MySQL");
    EXPECT_EQ(EnvironmentPresentation::serviceSummary(builtIn),
              u"Apache · PHP 8.4.24 · MySQL 8.4.11");
    // An environment with no services yields an empty summary.
    EXPECT_EQ(EnvironmentPresentation::serviceSummary(environment("empty", {})), u"");
}

TEST_F(EnvironmentPresentationTest, SummariesFollowTheInterfaceLanguage)
{
    // Switching language inside the test is safe, because SetUp puts English back before the next
    // test.
    InterfaceTranslator::apply(app::InterfaceLanguage::resolve(u"ukrainian"));
    const core::Environment builtIn = environment("apache-php-8.4-mysql-8.4", {apache, php});
    EXPECT_EQ(EnvironmentPresentation::stateText(true), u"Готується");
    EXPECT_EQ(EnvironmentPresentation::roleTitle(Role::Application, builtIn), u"Застосунок");
}

TEST_F(EnvironmentPresentationTest, DiskImagesAreTitledByRole)
{
    const core::Environment withMariaDB = environment("e", {apache, php, mariadb, mysql});
    const core::Environment withoutDatabase = environment("e", {apache, php});
    EXPECT_EQ(EnvironmentPresentation::roleTitle(Role::Application, withMariaDB), u"Application");
    // The database title comes from the first database service, MariaDB here, even though MySQL is
    // also present. Without a database service, the generic "Database" is used.
    EXPECT_EQ(EnvironmentPresentation::roleTitle(Role::Database, withMariaDB), u"MariaDB");
    EXPECT_EQ(EnvironmentPresentation::roleTitle(Role::Database, withoutDatabase), u"Database");
    // The Node role is titled "Node.js" even when the environment lists no Node service.
    EXPECT_EQ(EnvironmentPresentation::roleTitle(Role::Node, withoutDatabase), u"Node.js");
}

TEST_F(EnvironmentPresentationTest, SizesAreSummedOverDiskImages)
{
    app::RuntimeEnvironmentImage image;
    // Allocated sizes are 1,000,000 + 2,500,000 = 3,500,000, and capacities are 4e9 + 4e9 = 8e9,
    // which exceeds 32 bits and is why the expected value is qint64.
    image.diskImages = {{Role::Application, {}, 1'000'000, 4'000'000'000},
                        {Role::Database, {}, 2'500'000, 4'000'000'000}};
    EXPECT_EQ(ByteCountFormat::format(EnvironmentPresentation::allocatedSize(image)),
              ByteCountFormat::format(3'500'000));
    EXPECT_EQ(EnvironmentPresentation::virtualCapacity(image), qint64(8'000'000'000));
    // An image with no disk images sums to zero.
    EXPECT_EQ(EnvironmentPresentation::allocatedSize(app::RuntimeEnvironmentImage{}), 0);
}

TEST_F(EnvironmentPresentationTest, EveryServiceKindHasABundledSymbol)
{
    for (const Kind kind : core::allEnvironmentServiceKinds()) {
        // The kind's text is streamed into the failure message, so a failure names the kind that
        // has no bundled symbol.
        EXPECT_TRUE(Icons::hasBundledSymbol(EnvironmentPresentation::kindSymbol(kind)))
            << toText(kind).toStdString();
    }
}

} // namespace
} // namespace tavolen::ui
