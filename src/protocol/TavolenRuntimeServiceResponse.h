#pragma once

#include "core/Project.h"

#include <QString>

#include <optional>
#include <variant>

namespace tavolen::protocol {

// The runtime service's one answer to one request.
struct TavolenRuntimeServiceResponse
{
    // Answer to a ping whose version matches.
    struct Ready
    {
        qint64 serviceVersion = 0;
        friend bool operator==(const Ready &, const Ready &) = default;
    };
    // A start, stop or removal finished.
    struct Completed
    {
        friend bool operator==(const Completed &, const Completed &) = default;
    };
    struct State
    {
        core::ProjectState state;
        friend bool operator==(const State &, const State &) = default;
    };
    // The project's host address; absent when there is none.
    struct Host
    {
        std::optional<QString> address;
        friend bool operator==(const Host &, const Host &) = default;
    };
    struct Logs
    {
        QString text;
        friend bool operator==(const Logs &, const Logs &) = default;
    };
    struct ResourceUsage
    {
        core::ProjectRuntimeResourceUsage usage;
        friend bool operator==(const ResourceUsage &, const ResourceUsage &) = default;
    };
    // The operation failed; the text is the user-facing message.
    struct Failure
    {
        QString message;
        friend bool operator==(const Failure &, const Failure &) = default;
    };

    std::variant<Ready, Completed, State, Host, Logs, ResourceUsage, Failure> value;

    friend bool operator==(const TavolenRuntimeServiceResponse &,
                           const TavolenRuntimeServiceResponse &)
        = default;
};

} // namespace tavolen::protocol
