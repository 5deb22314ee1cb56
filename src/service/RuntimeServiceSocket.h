#pragma once

#include "core/Error.h"
#include "core/FileDescriptor.h"

#include <QString>

#include <optional>
#include <sys/types.h>

namespace tavolen::service {

// The service could not get a socket to listen on.
class RuntimeServiceSocketError : public core::Error
{
public:
    using core::Error::Error;
};

// The listening socket that systemd passed (LISTEN_PID names this process and LISTEN_FDS is at
// least one: descriptor 3), made non-blocking and close-on-exec; the variables are removed so
// that no child sees them. Absent when the process was not started by socket activation.
[[nodiscard]] std::optional<core::FileDescriptor> takeSystemdListeningSocket();

// Binds and listens on a Unix stream socket at `path`, owned by `owner`:`group` with mode 0600
// from the moment it appears. The folder is opened once, without following a link, and
// everything in it is reached through that descriptor. A missing folder is made with mode 0700
// for the same owner, except the system socket folder, which only systemd makes; an existing one
// must be a folder of that owner or of root that others cannot write (or a sticky one). A
// leftover socket nobody listens on is replaced; a live one or any other file is an error.
// Returns the non-blocking, close-on-exec descriptor.
[[nodiscard]] core::FileDescriptor
listenOnRuntimeServiceSocket(const QString &path, uid_t owner, gid_t group);

} // namespace tavolen::service
