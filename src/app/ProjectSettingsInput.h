#pragma once

#include "core/Environment.h"
#include "core/Project.h"

#include <QString>

#include <optional>

namespace tavolen::app {

// What the project settings sheet hands to the projects view model. The ports and the runtime
// are the project's own, passed through; the view model does not take them from here.
struct ProjectSettingsInput
{
    QString name;
    QString localDomain;
    qint64 hostPort = core::defaultProjectHostPort;
    qint64 httpsPort = core::defaultProjectHTTPSPort;
    std::optional<qint64> databasePort;
    std::optional<core::DevelopmentRuntimeID> runtimeID;
    QString environmentID;
    std::optional<core::EnvironmentDefinition> customEnvironmentDefinition;
    bool lanAccessEnabled = false;

    friend bool operator==(const ProjectSettingsInput &, const ProjectSettingsInput &) = default;
};

} // namespace tavolen::app
