#!/usr/bin/env bash
# Installs the Debian packages of the lists given that are missing (as root or through sudo):
#   scripts/install-dependencies.sh [LIST...]
# A list is a file of this folder, such as packages.txt (building and running) or
# test-packages.txt (what the tests add); without any, both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
[[ ${#lists[@]} -gt 0 ]] || lists=(packages.txt test-packages.txt)
wanted=()
for list in "${lists[@]}"; do
    [[ -f $here/$list ]] || { echo "No package list $here/$list" >&2; exit 1; }
    mapfile -t -O "${#wanted[@]}" wanted < <(grep -vE '^\s*(#|$)' "$here/$list")
done
missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "Run as root or install sudo to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
