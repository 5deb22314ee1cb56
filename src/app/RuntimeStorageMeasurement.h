#pragma once

#include "app/RuntimeStorageSnapshot.h"
#include "core/TavolenRuntimePaths.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace tavolen::app {

// The file work of the storage screen, free of any view-model state so that it can run on any
// thread. Nothing below the runtime directory is reached through a symbolic link: folders are
// opened one component at a time without following links, and links themselves count nothing.
struct RuntimeStorageMeasurement
{
    RuntimeStorageMeasurement() = delete;

    // The bytes the regular files below `folder` occupy (st_blocks), hidden files skipped and
    // hidden folders not entered; 0 for a missing or unreadable folder. `folder` is given
    // relative to the runtime directory ("volumes/https").
    [[nodiscard]] static qint64 allocatedSize(const core::TavolenRuntimePaths &paths,
                                              const QString &folder);

    // A container folder belongs to no project when its name, lower-cased, contains none of the
    // identifiers (lower-cased).
    [[nodiscard]] static bool isOrphanContainer(const QString &name,
                                                const QSet<QString> &projectIDs);

    // The container folders below "images/containers" that belong to none of `projectIDs`, in
    // name order; hidden entries, plain files and links are no container folders.
    [[nodiscard]] static QStringList orphanContainers(const core::TavolenRuntimePaths &paths,
                                                      const QSet<QString> &projectIDs);

    // The entries the reusable cache consists of, as paths: everything in "content",
    // "templates" and "environments", and the image index in "images" (everything there except
    // the container folders in "images/containers").
    [[nodiscard]] static QStringList cacheEntries(const core::TavolenRuntimePaths &paths);

    // All five categories; the projects in `projectIDs` keep their container folders out of the
    // project data.
    [[nodiscard]] static RuntimeStorageSnapshot measure(const core::TavolenRuntimePaths &paths,
                                                        const QSet<QString> &projectIDs);

    // Removes a file, a link or a whole folder below the runtime directory, walking folders by
    // descriptor and never following a link. Throws core::FileError naming the entry that could
    // not be removed; what was removed before stays removed.
    static void removeItem(const QString &path);
};

} // namespace tavolen::app
