#pragma once

#include "core/TavolenRuntimePaths.h"

namespace tavolen::runtime {

// Creates the managed folders of the runtime directory.
class TavolenRuntimeStoragePreparing
{
public:
    virtual ~TavolenRuntimeStoragePreparing() = default;

    // Returns the paths it prepared; throws core::FileError for a folder it cannot create.
    virtual core::TavolenRuntimePaths prepare() const = 0;

protected:
    TavolenRuntimeStoragePreparing() = default;
    TavolenRuntimeStoragePreparing(const TavolenRuntimeStoragePreparing &) = default;
    TavolenRuntimeStoragePreparing &operator=(const TavolenRuntimeStoragePreparing &) = default;
};

} // namespace tavolen::runtime
