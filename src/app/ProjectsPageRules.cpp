/*
 * Derives what the projects page and its sheets show from one project and the view model's
 * environment lists: the project's resolved environment, the settings sheet's environment choices,
 * the local and network addresses, and the logs on offer. Every function is static and reads only
 * its arguments. settingsEnvironments builds on environment(), and logServices takes an
 * environment such as the one environment() returns.
 */
#include "app/ProjectsPageRules.h"

#include "core/ComponentCatalog.h"

#include <algorithm>

namespace tavolen::app {

std::optional<core::Environment>
ProjectsPageRules::environment(const core::Project &project,
                               const QList<core::Environment> &availableEnvironments,
                               const core::ComponentCatalog &catalog)
{
    // A custom definition takes precedence: the available list is not searched, even when an entry
    // there has the project's environmentID.
    if (project.customEnvironmentDefinition) {
        return project.customEnvironmentDefinition->makeEnvironment(catalog);
    }
    // When several entries share the identifier, the first one in list order is returned.
    const auto found = std::find_if(availableEnvironments.cbegin(),
                                    availableEnvironments.cend(),
                                    [&project](const core::Environment &environment) {
                                        return environment.id == project.environmentID;
                                    });
    // An identifier missing from the list gives no environment rather than a fallback.
    if (found == availableEnvironments.cend()) {
        return std::nullopt;
    }
    return *found;
}

QList<core::Environment>
ProjectsPageRules::settingsEnvironments(const core::Project &project,
                                        const QList<core::Environment> &readyMadeEnvironments,
                                        const QList<core::Environment> &availableEnvironments,
                                        const core::ComponentCatalog &catalog)
{
    QList<core::Environment> list = readyMadeEnvironments;
    const std::optional<core::Environment> own
        = environment(project, availableEnvironments, catalog);
    // Entries are matched by identifier only, so the project's environment never appears twice;
    // with no resolved environment, the ready-made list comes back as given.
    if (own && std::none_of(list.cbegin(), list.cend(), [&own](const core::Environment &entry) {
            return entry.id == own->id;
        })) {
        // The project's own environment goes first, ahead of every ready-made one.
        list.prepend(*own);
    }
    return list;
}

std::optional<QUrl> ProjectsPageRules::httpURL(const core::Project &project)
{
    // Without a runtime host there is no address, even when a local domain is set.
    if (!project.runtimeHost) {
        return std::nullopt;
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(project.localDomain);
    // An empty or unusable local domain leaves the host empty or the URL invalid, and then gives
    // none.
    if (!url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

QList<core::ProjectLogService>
ProjectsPageRules::logServices(const std::optional<core::Environment> &environment)
{
    // The application's log always comes first and the proxy's always last; with no environment,
    // those two are the whole list.
    QList<core::ProjectLogService> services{core::ProjectLogService::App};
    if (environment) {
        const QList<core::EnvironmentService> &all = environment->services;
        if (std::any_of(all.cbegin(), all.cend(), [](const core::EnvironmentService &service) {
                return service.kind == core::EnvironmentService::Kind::Database;
            })) {
            services.append(core::ProjectLogService::Database);
        }
        if (std::any_of(all.cbegin(), all.cend(), [](const core::EnvironmentService &service) {
                // Node.js is recognised by the service identifier "node", not by a service kind.
                return service.id == u"node";
            })) {
            services.append(core::ProjectLogService::Node);
        }
    }
    services.append(core::ProjectLogService::Https);
    return services;
}

std::optional<QUrl> ProjectsPageRules::lanURL(const std::optional<QString> &hostName,
                                              const core::Project &project)
{
    if (!hostName || hostName->isEmpty()) {
        return std::nullopt;
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(hostName->toLower());
    url.setPort(int(project.httpsPort.value_or(core::defaultProjectHTTPSPort)));
    // A negative port, or a host name QUrl rejects, gives no address.
    if (!url.isValid() || url.host().isEmpty() || url.port() < 0) {
        return std::nullopt;
    }
    return url;
}

} // namespace tavolen::app
