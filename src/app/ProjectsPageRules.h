#pragma once

#include "core/Environment.h"
#include "core/Project.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tavolen::core {
class ComponentCatalog;
}

namespace tavolen::app {

// What the projects page and its sheets derive from a project and the view model's lists.
struct ProjectsPageRules
{
    ProjectsPageRules() = delete;

    // A custom definition resolved against the catalog, else the available environment with the
    // project's identifier; none when neither gives one.
    [[nodiscard]] static std::optional<core::Environment>
    environment(const core::Project &project,
                const QList<core::Environment> &availableEnvironments,
                const core::ComponentCatalog &catalog);
    // The settings sheet's choices: the ready-made environments, with the project's own in front
    // when it is not among them.
    [[nodiscard]] static QList<core::Environment>
    settingsEnvironments(const core::Project &project,
                         const QList<core::Environment> &readyMadeEnvironments,
                         const QList<core::Environment> &availableEnvironments,
                         const core::ComponentCatalog &catalog);
    // "http://" and the local domain, while the project has a runtime host.
    [[nodiscard]] static std::optional<QUrl> httpURL(const core::Project &project);
    // The logs the logs sheet offers: the application's, the database's when a service is a
    // database, Node.js's when a service is "node", and the proxy's.
    [[nodiscard]] static QList<core::ProjectLogService>
    logServices(const std::optional<core::Environment> &environment);
    // The address other devices on the network open: "https://", the host name and the
    // project's HTTPS port (8443 when it has none). None without a host name.
    [[nodiscard]] static std::optional<QUrl> lanURL(const std::optional<QString> &hostName,
                                                    const core::Project &project);
};

} // namespace tavolen::app
