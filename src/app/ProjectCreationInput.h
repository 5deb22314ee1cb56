#pragma once

#include "core/Environment.h"
#include "core/Project.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace tavolen::app {

// What the create-project sheet hands to the projects view model: the name and domain exactly
// as typed, the chosen folder and environment.
struct ProjectCreationInput
{
    QString name;
    QUrl directoryURL;
    QString localDomain;
    QString environmentID;
    std::optional<core::EnvironmentDefinition> customEnvironmentDefinition;
    core::DevelopmentRuntimeID runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();

    friend bool operator==(const ProjectCreationInput &, const ProjectCreationInput &) = default;
};

} // namespace tavolen::app
