#!/usr/bin/env bash
# Renders the shell's screens on a virtual desktop with a window manager and a tray host.
#   tests/ui/screenshots/run-screenshots.sh <build folder> <output folder>
set -euo pipefail
build=${1:?build folder}
output=${2:?output folder}
mkdir -p "$output"
QT_QPA_PLATFORM=xcb "$build/tests/ui/tavolen-virtual-desktop" \
    "$build/tests/ui/screenshots/tavolen-screenshots" "$output"
