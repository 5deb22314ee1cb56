#!/usr/bin/env bash
# Installs what building and running Tavolen need, builds it, installs the runtime resources, and
# opens Tavolen.
set -euo pipefail
cd "$(dirname "$0")/.."

# True when a window can open: a Wayland socket, an X display that answers, or a platform the
# caller chose.
has_display() {
    [[ -n ${QT_QPA_PLATFORM:-} ]] && return 0
    if [[ -n ${WAYLAND_DISPLAY:-} ]]; then
        local socket=$WAYLAND_DISPLAY
        [[ $socket == /* ]] || socket=${XDG_RUNTIME_DIR:-/nonexistent}/$socket
        [[ -S $socket ]] && return 0
    fi
    [[ -n ${DISPLAY:-} ]] && xdpyinfo >/dev/null 2>&1
}

bash scripts/install-dependencies.sh packages.txt
cmake --preset release
cmake --build --preset release

# The runtime resources (runc link, init file system with tini, runtime.json), when missing.
runtime_directory="${XDG_DATA_HOME:-$HOME/.local/share}/Tavolen/Runtime"
if [[ ! -f $runtime_directory/runtime.json || ! -e $runtime_directory/kernels/runc
      || ! -f $runtime_directory/initfs/initfs.ext4 || ! -f $runtime_directory/initfs/installed.json ]]; then
    build/release/bin/tavolen-install-runtime --runtime-directory "$runtime_directory"
fi

if ! has_display; then
    echo "Tavolen is built, but there is no display to open its window on: run 'bash scripts/run.sh' in a desktop session, or 'xvfb-run -a bash scripts/run.sh' for a virtual one (Debian package xvfb)." >&2
    exit 1
fi
exec build/release/bin/tavolen "$@"
