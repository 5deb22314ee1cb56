#!/usr/bin/env bash
# Everything CI checks: packages, formatting, a sanitizer build, every test label, a short run
# of every fuzz target, clang-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${TAVOLEN_TEST_PRESET:-gcc-asan}

bash scripts/install-dependencies.sh

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

echo "== build ($preset)"
cmake --preset "$preset"
cmake --build --preset "$preset"

echo "== tests"
ctest --preset "$preset" --output-on-failure -j"$(nproc)" --timeout 900

echo "== fuzzing"
bash scripts/fuzz.sh

echo "== clang-tidy"
# clang does not know GCC's -fcoroutines; give it a compilation database without it.
mkdir -p "build/$preset/tidy"
sed 's/ -fcoroutines//g' "build/$preset/compile_commands.json" > "build/$preset/tidy/compile_commands.json"
git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' \
    | xargs -r -P "$(nproc)" -n 4 clang-tidy -quiet -p "build/$preset/tidy" > "build/$preset/clang-tidy.log" 2>&1 \
    || { grep -E 'warning:|error:' "build/$preset/clang-tidy.log" | sort -u | head -100; exit 1; }
echo "clang-tidy: clean"
