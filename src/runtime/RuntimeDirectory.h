#pragma once

#include "core/FolderDescriptor.h"
#include "core/TavolenRuntimePaths.h"

#include <QByteArray>
#include <QMutex>

#include <optional>
#include <sys/types.h>

namespace tavolen::runtime {

// The runtime directory of the user the runtime serves. It is opened once (not through a link at
// its own name, and only when that user owns it) and everything below it is reached through that
// descriptor from then on; it is opened again only after it was removed. Its managed folders are
// made on the way, as the user's. For a user other than this process's, it carries that user's
// rights (core::FolderDescriptor::withRightsOf), and what is missing of it and the folders above
// it is made with them, below the user's home folder and never through a link. Shared by the
// storage, the engine and the runtime; usable from any thread.
class RuntimeDirectory
{
public:
    // `servedUser` none: the user this process runs as.
    explicit RuntimeDirectory(core::TavolenRuntimePaths paths,
                              std::optional<uid_t> servedUser = std::nullopt);

    [[nodiscard]] const core::TavolenRuntimePaths &paths() const noexcept { return m_paths; }
    [[nodiscard]] uid_t servedUser() const noexcept { return m_servedUser; }
    // The served user as the user database knows them (their primary group and the groups that
    // list them), looked up once. Throws core::UserRightsError when they have no account.
    [[nodiscard]] std::shared_ptr<const core::UserIdentity> servedIdentity();

    // Makes what is missing of the directory and its managed folders and returns it. Throws
    // core::FileError, saying why (a link in its place, another owner).
    [[nodiscard]] core::FolderDescriptor open();

    // The runtime manifest ("runtime.json"), read with a size bound without following a link;
    // none when it is missing. Does not make the directory. Throws core::FileError when it cannot
    // be read.
    [[nodiscard]] static std::optional<QByteArray>
    readManifest(const core::TavolenRuntimePaths &paths);

private:
    core::TavolenRuntimePaths m_paths;
    uid_t m_servedUser;
    QMutex m_lock;
    core::FolderDescriptor m_folder;
    std::shared_ptr<const core::UserIdentity> m_identity;
};

} // namespace tavolen::runtime
