#pragma once

#include "core/Project.h"

#include <QList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tavolen::app {

// Picks a port for a new project so that no two projects share one.
class ProjectPortAllocating
{
public:
    virtual ~ProjectPortAllocating() = default;

    [[nodiscard]] virtual qint64 nextPort(const QList<core::Project> &projects) const = 0;

protected:
    ProjectPortAllocating() = default;
    ProjectPortAllocating(const ProjectPortAllocating &) = default;
    ProjectPortAllocating &operator=(const ProjectPortAllocating &) = default;
};

// Asks the system whether a port is free; held by the projects view model for later use.
class ProjectPortAvailabilityChecking
{
public:
    virtual ~ProjectPortAvailabilityChecking() = default;

    virtual QCoro::Task<bool> isAvailable(qint64 port) = 0;

protected:
    ProjectPortAvailabilityChecking() = default;
    ProjectPortAvailabilityChecking(const ProjectPortAvailabilityChecking &) = default;
    ProjectPortAvailabilityChecking &operator=(const ProjectPortAvailabilityChecking &) = default;
};

// The address at which a running project's site is opened.
class ProjectSiteURLResolving
{
public:
    virtual ~ProjectSiteURLResolving() = default;

    // None while the project is not running.
    [[nodiscard]] virtual std::optional<QUrl> url(const core::Project &project) const = 0;

protected:
    ProjectSiteURLResolving() = default;
    ProjectSiteURLResolving(const ProjectSiteURLResolving &) = default;
    ProjectSiteURLResolving &operator=(const ProjectSiteURLResolving &) = default;
};

} // namespace tavolen::app
