#!/usr/bin/env bash
# Renders the projects screens under a virtual display with a window manager.
#   tests/ui/project-screenshots/run-project-screenshots.sh <build folder> <output folder>
set -euo pipefail
build=${1:?build folder}
output=${2:?output folder}
mkdir -p "$output"
Xvfb -displayfd 5 -screen 0 1400x900x24 -nolisten tcp 5>"$output/.display" &
xvfb=$!
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
for _ in $(seq 50); do [[ -s "$output/.display" ]] && break; sleep 0.1; done
export DISPLAY=":$(cat "$output/.display")"
rm -f "$output/.display"
openbox --sm-disable &
sleep 0.5
QT_QPA_PLATFORM=xcb "$build/tests/ui/project-screenshots/tavolen-project-screenshots" "$output"
kill "$xvfb"
