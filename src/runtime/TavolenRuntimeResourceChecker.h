#pragma once

#include "core/TavolenRuntimePaths.h"
#include "runtime/TavolenRuntimeResourceChecking.h"

namespace tavolen::runtime {

// Checks what the installer leaves in the runtime directory: a readable "runtime.json" of
// schema 1 for this release's container library, the OCI runtime program it names under
// "kernels", and "initfs/initfs.ext4" with its marker "initfs/installed.json". Only the manifest
// is read; the other files are tested for existence. An immutable value.
class TavolenRuntimeResourceChecker final : public TavolenRuntimeResourceChecking
{
public:
    explicit TavolenRuntimeResourceChecker(core::TavolenRuntimePaths paths);

    [[nodiscard]] const core::TavolenRuntimePaths &paths() const { return m_paths; }

    [[nodiscard]] core::TavolenRuntimeResourceStatus status() const override;

private:
    core::TavolenRuntimePaths m_paths;
};

} // namespace tavolen::runtime
