#pragma once

#include "core/StoredEnvironmentPackage.h"
#include "core/TavolenRuntimePaths.h"

#include <QList>

namespace tavolen::core {

// Lists the manifests of the stored environment packages under a runtime directory.
struct StoredEnvironmentCatalog
{
    TavolenRuntimePaths runtimePaths;

    // Every readable manifest in "environments", in directory-listing order. Hidden entries are
    // skipped; no other filter applies, and the manifest's identifier is not compared with its
    // folder. Never fails: an unlistable folder gives nothing, a bad manifest is left out.
    [[nodiscard]] QList<StoredEnvironmentManifest> manifests() const;
};

} // namespace tavolen::core
