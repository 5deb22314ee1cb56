#pragma once

#include "core/Project.h"

#include <variant>

namespace tavolen::protocol {

// One question the application asks the runtime service. Project requests carry the whole
// record as the application holds it: the service keeps no project list of its own.
struct TavolenRuntimeServiceRequest
{
    // Handshake: the client's protocol version.
    struct Ping
    {
        qint64 clientVersion = 0;
        friend bool operator==(const Ping &, const Ping &) = default;
    };
    // Pull the project's images, then start its containers.
    struct Start
    {
        core::Project project;
        friend bool operator==(const Start &, const Start &) = default;
    };
    struct Stop
    {
        core::Project project;
        friend bool operator==(const Stop &, const Stop &) = default;
    };
    struct State
    {
        core::Project project;
        friend bool operator==(const State &, const State &) = default;
    };
    struct Host
    {
        core::Project project;
        friend bool operator==(const Host &, const Host &) = default;
    };
    // The last `tail` lines of one service's log.
    struct Logs
    {
        core::Project project;
        core::ProjectLogService service = core::ProjectLogService::App;
        qint64 tail = 0;
        friend bool operator==(const Logs &, const Logs &) = default;
    };
    struct ResourceUsage
    {
        core::Project project;
        friend bool operator==(const ResourceUsage &, const ResourceUsage &) = default;
    };
    struct Remove
    {
        core::Project project;
        friend bool operator==(const Remove &, const Remove &) = default;
    };

    std::variant<Ping, Start, Stop, State, Host, Logs, ResourceUsage, Remove> value;

    friend bool operator==(const TavolenRuntimeServiceRequest &,
                           const TavolenRuntimeServiceRequest &)
        = default;
};

} // namespace tavolen::protocol
