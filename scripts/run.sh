#!/usr/bin/env bash
# Installs what Tavolen needs, builds it, and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-dependencies.sh
cmake --preset release
cmake --build --preset release

# The runtime resources (runc link, init file system with tini, runtime.json), when missing.
runtime_directory="${XDG_DATA_HOME:-$HOME/.local/share}/Tavolen/Runtime"
if [[ ! -f $runtime_directory/runtime.json || ! -e $runtime_directory/kernels/runc
      || ! -f $runtime_directory/initfs/initfs.ext4 || ! -f $runtime_directory/initfs/installed.json ]]; then
    build/release/bin/tavolen-install-runtime --runtime-directory "$runtime_directory"
fi

exec build/release/bin/tavolen "$@"
