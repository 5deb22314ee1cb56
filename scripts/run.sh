#!/usr/bin/env bash
# Installs what Tavolen needs, builds it, and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-dependencies.sh
cmake --preset release
cmake --build --preset release
echo "Tavolen is built in build/release. The application itself is not built yet; the libraries and their tests are."
