/*
 * Builds the address of a running project's site from its local domain, trying https first and
 * falling back to http when that gives no valid URL.
 */
#include "app/ProjectSiteURLResolver.h"

namespace tavolen::app {

namespace {

std::optional<QUrl> siteURL(const QString &scheme, const QString &host)
{
    QUrl url;
    url.setScheme(scheme);
    url.setHost(host, QUrl::StrictMode);
    // With StrictMode a rejected host leaves the URL invalid or hostless, which is caught here.
    if (!url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

} // namespace

std::optional<QUrl> ProjectSiteURLResolver::url(const core::Project &project) const
{
    // No runtime host gives no address.
    if (!project.runtimeHost) {
        return std::nullopt;
    }
    if (auto secure = siteURL(QStringLiteral("https"), project.localDomain)) {
        return secure;
    }
    return siteURL(QStringLiteral("http"), project.localDomain);
}

} // namespace tavolen::app
