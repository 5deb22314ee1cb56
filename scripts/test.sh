#!/usr/bin/env bash
# Everything CI checks: packages, formatting, a sanitizer build, every test label, a short run
# of every fuzz target, clang-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${TAVOLEN_TEST_PRESET:-gcc-asan}

# Free space, in GiB, that the run needs: the build trees under build/ (the sanitizer build's
# 8.2 GiB, most of it test programs, and a little for the fuzz targets' and clang-tidy's), and the
# temporary folder for what the tests make there, the 6.6 GiB that one running project's root
# file systems take among it. Checked before anything is built, so that a disk without it stops
# the run here rather than a test far from the cause.
build_room=12
test_room=10
temporary=${TMPDIR:-/tmp}
gibibyte=$((1 << 30))
free_bytes() { df -P -B1 "$1" | awk 'NR == 2 { print $4 }'; }
in_gib() { awk -v bytes="$1" 'BEGIN { printf "%.1f GiB", bytes / 2^30 }'; }
# What the build trees of an earlier run hold already is not needed again.
built=$(du -sb build 2> /dev/null | cut -f1 || true)
build_need=$((build_room * gibibyte - ${built:-0}))
((build_need > 0)) || build_need=0
test_need=$((test_room * gibibyte))
if [[ $(stat -c %d .) == $(stat -c %d "$temporary") ]]; then
    needs=(". $((build_need + test_need)) the build trees and the tests' files in $temporary")
else
    needs=(". $build_need the build trees" "$temporary $test_need the tests' files")
fi
for need in "${needs[@]}"; do
    read -r folder bytes what <<< "$need"
    free=$(free_bytes "$folder")
    if ((free < bytes)); then
        echo "scripts/test.sh needs $(in_gib "$bytes") free on the file system of" \
            "$(cd "$folder" && pwd) for $what; it has $(in_gib "$free")." >&2
        exit 1
    fi
done

bash scripts/install-dependencies.sh packages.txt test-packages.txt

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

echo "== build ($preset)"
cmake --preset "$preset"
cmake --build --preset "$preset"

# clang-tidy needs one compilation command per source of the product: the same preset configured
# without unity batches gives them (nothing is built there). Tests, benchmarks and fuzz targets
# are checked in the unity batches of the build. clang does not know GCC's -fcoroutines.
tidy_build="build/$preset-tidy"
cmake --preset "$preset" -B "$tidy_build" -DCMAKE_UNITY_BUILD=OFF > /dev/null
mkdir -p "$tidy_build/database"
sed 's/ -fcoroutines//g' "$tidy_build/compile_commands.json" > "$tidy_build/database/compile_commands.json"
tidy_log="$tidy_build/clang-tidy.log"

# clang-tidy runs beside the tests and the fuzzing, niced: the tests keep their pace and the
# processor time they leave while they wait for containers, sockets and timers goes to it.
mapfile -t tidy_sources < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
nice -n 10 python3 scripts/tidy.py -p "$tidy_build/database" --batches "build/$preset" \
    -j "$(nproc)" "${tidy_sources[@]}" > "$tidy_log" 2>&1 &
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
