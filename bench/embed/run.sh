#!/usr/bin/env bash
# Generates the embedding arrays (fixed seed) and prints, per file, the embed
# stream-set size (every stream xz -9, as the container packs it) against
# `xz -9 -T1` and `zstd -19` of the whole file.
#   bash bench/embed/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
out=$root/bench/out/embed
mkdir -p "$out"
python3 "$here/gen_embed.py" "$out"
cmake --build "$build" --target embed_bench_bin >/dev/null
"$build/bench/embed_bench" "$out"/*.npy
echo
bash "$root/bench/common/baselines.sh" "$out"/*.npy
