#pragma once

#include "core/Environment.h"
#include "core/StoredEnvironmentPackage.h"
#include "core/TavolenRuntimePaths.h"

#include <QList>
#include <QSet>
#include <QUrl>

#include <optional>

namespace tavolen::app {

// One kept root file-system template of a prepared environment; its identity is `role`.
struct StoredEnvironmentDiskImage
{
    core::StoredEnvironmentComponentRole role = core::StoredEnvironmentComponentRole::Application;
    QUrl fileURL;
    // The bytes the file occupies on disk (sparse images occupy less than their length).
    qint64 allocatedSize = 0;
    // The file's length in bytes.
    qint64 virtualCapacity = 0;

    friend bool operator==(const StoredEnvironmentDiskImage &, const StoredEnvironmentDiskImage &)
        = default;
};

// An environment as the environments page lists it: the resolved environment, its package
// folder and the templates found there. Its identity is the environment's identifier.
struct RuntimeEnvironmentImage
{
    core::Environment environment;
    QUrl packageURL;
    // In the order of the manifest's components.
    QList<StoredEnvironmentDiskImage> diskImages;
    // The roles the environment needs: always the application, the database and Node.js when
    // the definition names them.
    QSet<core::StoredEnvironmentComponentRole> expectedRoles;

    friend bool operator==(const RuntimeEnvironmentImage &, const RuntimeEnvironmentImage &)
        = default;

    [[nodiscard]] const QString &id() const { return environment.id; }
    // Every expected role has a disk image.
    [[nodiscard]] bool isCreated() const;

    // Reads the sizes of the manifest's template files in the environment's package; a file
    // that is missing, not a regular file (a link is not followed) or named outside the package
    // is left out. Never fails.
    [[nodiscard]] static RuntimeEnvironmentImage
    make(const core::Environment &environment,
         const core::EnvironmentDefinition &definition,
         const std::optional<core::StoredEnvironmentManifest> &manifest,
         const core::TavolenRuntimePaths &runtimePaths);
};

} // namespace tavolen::app
