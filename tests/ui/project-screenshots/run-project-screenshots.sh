#!/usr/bin/env bash
# Renders the projects screens on a virtual desktop with a window manager.
#   tests/ui/project-screenshots/run-project-screenshots.sh <build folder> <output folder>
set -euo pipefail
build=${1:?build folder}
output=${2:?output folder}
mkdir -p "$output"
QT_QPA_PLATFORM=xcb "$build/tests/ui/tavolen-virtual-desktop" \
    "$build/tests/ui/project-screenshots/tavolen-project-screenshots" "$output"
