#!/usr/bin/env bash
# Everything CI checks: packages, formatting, a sanitizer build, every test label, a short run
# of every fuzz target, clang-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${TAVOLEN_TEST_PRESET:-gcc-asan}

bash scripts/install-dependencies.sh packages.txt test-packages.txt

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

echo "== build ($preset)"
cmake --preset "$preset"
cmake --build --preset "$preset"

# clang-tidy needs one compilation command per source: the same preset configured without unity
# batches gives them (nothing is built there). clang does not know GCC's -fcoroutines.
tidy_build="build/$preset-tidy"
cmake --preset "$preset" -B "$tidy_build" -DCMAKE_UNITY_BUILD=OFF > /dev/null
mkdir -p "$tidy_build/database"
sed 's/ -fcoroutines//g' "$tidy_build/compile_commands.json" > "$tidy_build/database/compile_commands.json"
tidy_log="$tidy_build/clang-tidy.log"

# clang-tidy runs beside the tests and the fuzzing, niced: the tests keep their pace and the
# processor time they leave while they wait for containers, sockets and timers goes to it.
mapfile -t tidy_sources < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
nice -n 10 python3 scripts/tidy.py -p "$tidy_build/database" -j "$(nproc)" "${tidy_sources[@]}" \
    > "$tidy_log" 2>&1 &
tidy=$!
trap 'pkill -P "$tidy" 2> /dev/null; kill "$tidy" 2> /dev/null || true' EXIT

echo "== tests"
ctest --preset "$preset" --output-on-failure -j"$(nproc)" --timeout 900

echo "== fuzzing"
bash scripts/fuzz.sh

echo "== clang-tidy"
if ! wait "$tidy"; then
    grep -E 'warning:|error:' "$tidy_log" | sort -u | head -100
    tail -n 1 "$tidy_log"
    exit 1
fi
trap - EXIT
tail -n 1 "$tidy_log"
