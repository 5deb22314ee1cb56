#pragma once

#include "core/Error.h"
#include "core/ProjectStorage.h"

namespace tavolen::core {

// A folder that cannot be bookmarked, or bookmark bytes that do not lead back to a folder.
class ProjectDirectoryBookmarkError : public Error
{
public:
    using Error::Error;
};

// Bookmarks a project folder as an opaque token that holds the folder's absolute path. The token
// resolves back to the same URL while a folder exists at that path; it cannot follow a folder that
// was moved, and is never reported stale. Stateless; callable from any thread.
class PathTokenProjectDirectoryBookmarkManager : public ProjectDirectoryBookmarkManaging
{
public:
    // Throws ProjectDirectoryBookmarkError unless `folderURL` names an existing local folder.
    [[nodiscard]] QByteArray bookmarkData(const QUrl &folderURL) const override;
    // Throws ProjectDirectoryBookmarkError for bytes that are no such token, and when no folder is
    // at the token's path any more.
    [[nodiscard]] ResolvedProjectDirectory
    resolveBookmarkData(const QByteArray &bookmarkData) const override;
};

} // namespace tavolen::core
