#pragma once

#include "core/Error.h"
#include "core/TavolenRuntimePaths.h"
#include "core/TrustedFileSystem.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace tavolen::service {

// The command line was not understood; the text says what and how to call the program.
class RuntimeServiceOptionsError : public core::Error
{
public:
    using core::Error::Error;
};

// What the service program is told on its command line:
//   --user UID                 the user it serves (default: its own user)
//   --socket PATH              where to listen when systemd passes no socket
//   --runtime-directory PATH   the runtime directory (default: the served user's, by the rule
//                              of protocol::servedUserRuntimePaths; the application passes its
//                              own when it starts the service itself)
//   --application-folder PATH  the folder of the application's executable, for the peer check
//   --trusted-file-system-anchor PATH
//                              a folder of root's own whose file system is the only one images
//                              are mounted from (default: the served user's home folder's)
struct RuntimeServiceOptions
{
    uid_t servedUserID = 0;
    std::optional<QString> socketPath;
    std::optional<QString> runtimeDirectory;
    std::optional<QString> applicationFolder;
    std::optional<QString> trustedFileSystemAnchor;

    // `arguments` without the program name. Throws RuntimeServiceOptionsError.
    [[nodiscard]] static RuntimeServiceOptions parse(const QStringList &arguments);

    // The socket to bind: --socket, else the usual address for the served user (the system
    // socket's path when the service serves another user than its own).
    [[nodiscard]] QString listeningPath() const;
    // --runtime-directory, else protocol::servedUserRuntimePaths for the served user: their
    // account's home followed by ".local/share/Tavolen/Runtime", whatever this process's
    // environment says. Throws RuntimeServiceOptionsError when the account has no home.
    [[nodiscard]] core::TavolenRuntimePaths runtimePaths() const;
    // The served user's primary group in the user database, for what the service creates for
    // them. Throws core::UserRightsError when the user has no account.
    [[nodiscard]] gid_t servedGroupID() const;
    // The file system of --trusted-file-system-anchor, which must be a folder of this process's
    // user that nobody else may write; none without the option (the library then takes the
    // served user's home folder's). Throws core::FileError.
    [[nodiscard]] std::optional<core::TrustedFileSystem> trustedFileSystem() const;
};

} // namespace tavolen::service
