#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (the "fuzz" preset) and runs each for a short
# while from its seed corpus and what earlier runs here found. A crash fails the script and leaves
# its input in build/fuzz/artifacts/: turn it into a regression test.
#   TAVOLEN_FUZZ_SECONDS  seconds per target (default 20; 0 skips fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${TAVOLEN_FUZZ_SECONDS:-20}
[[ $seconds -gt 0 ]] || { echo "fuzzing skipped"; exit 0; }

targets=(protocol_messages protocol_framing storages runtime_manifest image_documents
         version_catalog_feeds layer_unpacker)

cmake --preset fuzz
cmake --build --preset fuzz --target "${targets[@]/#/tavolen_fuzz_}"

work=build/fuzz/work
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
failed=()
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    echo "== fuzz $target (${seconds} s)"
    # New inputs go to the work folder; the committed seeds stay as they are.
    if ! "build/fuzz/fuzz/tavolen_fuzz_$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=3072 -artifact_prefix="$artifacts/$target-" \
        "$work/$target" "fuzz/corpus/$target" > "$work/$target.log" 2>&1; then
        tail -n 40 "$work/$target.log"
        failed+=("$target")
    else
        grep -E '^Done [0-9]+ runs' "$work/$target.log" || true
    fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzzing found crashes in: ${failed[*]} (inputs in $artifacts)" >&2
    exit 1
fi
echo "fuzzing: no crashes"
