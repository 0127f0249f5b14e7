#!/usr/bin/env bash
# Generates the JSON inputs (fixed seed) and prints, per file, the jsondoc
# stream-set size (every stream xz -9, as the container packs it) against
# `xz -9 -T1` and `zstd -19` of the whole file.
#   bash bench/jsondoc/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
out=$root/bench/out/jsondoc
mkdir -p "$out"
python3 "$here/gen_json.py" "$out"
cmake --build "$build" --target jsondoc_bench_bin >/dev/null
"$build/bench/jsondoc_bench" "$out"/*.json "$out"/*.ndjson
echo
bash "$root/bench/common/baselines.sh" "$out"/*.json "$out"/*.ndjson
