/*
 * Checks that the resolver gives an HTTPS address at the project's local domain, never at its
 * runtime host, and only while a runtime host is set. It gives none when the host is missing, when
 * the domain is empty, or when the domain cannot form a host name.
 */
#include "app/ProjectSiteURLResolver.h"

#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::app {

namespace {

core::Project project(const QString &domain, std::optional<QString> runtimeHost)
{
    core::Project project;
    project.localDomain = domain;
    project.runtimeHost = std::move(runtimeHost);
    return project;
}

TEST(ProjectSiteURLResolver, OpensARunningProjectOverHTTPSAtItsDomain)
{
    const auto url = ProjectSiteURLResolver().url(
        project(QStringLiteral("shop.test"), QStringLiteral("192.168.64.5")));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(), QStringLiteral("https://shop.test"));
}

TEST(ProjectSiteURLResolver, HasNoAddressForAProjectThatIsNotRunningOrADomainThatMakesNone)
{
    const ProjectSiteURLResolver resolver;
    EXPECT_EQ(resolver.url(project(QStringLiteral("shop.test"), std::nullopt)), std::nullopt);
    // A space and a slash keep this domain from being a host name, so no address results even with
    // a runtime host set.
    EXPECT_EQ(resolver.url(project(QStringLiteral("my shop/x"), QStringLiteral("10.0.0.2"))),
              std::nullopt);
    EXPECT_EQ(resolver.url(project(QString(), QStringLiteral("10.0.0.2"))), std::nullopt);
}

} // namespace

} // namespace tavolen::app
