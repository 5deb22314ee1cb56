/*
 * Gives GoogleTest a PrintTo overload for four record types, so failed comparisons print each
 * record as the compact ServiceMessage JSON from its toJson instead of raw bytes. GoogleTest finds
 * them by argument-dependent lookup because they live in the records' namespace.
 */
#pragma once

#include "core/Environment.h"
#include "core/LogEntry.h"
#include "core/Project.h"

#include <ostream>

// GoogleTest printers: records show as their compact JSON form.
namespace tavolen::core {

inline void PrintTo(const Project &project, std::ostream *out)
{
    *out << writeJson(project.toJson(), JsonStyle::ServiceMessage).toStdString();
}

inline void PrintTo(const ProjectState &state, std::ostream *out)
{
    *out << writeJson(state.toJson(), JsonStyle::ServiceMessage).toStdString();
}

inline void PrintTo(const LogEntry &entry, std::ostream *out)
{
    *out << writeJson(entry.toJson(), JsonStyle::ServiceMessage).toStdString();
}

inline void PrintTo(const EnvironmentDefinition &definition, std::ostream *out)
{
    *out << writeJson(definition.toJson(), JsonStyle::ServiceMessage).toStdString();
}

} // namespace tavolen::core
