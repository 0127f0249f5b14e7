#!/usr/bin/env bash
# Benchmark of the path-shredding codec on the json benchmark's generated
# event NDJSON (default 110 MB) and on a variant whose text holds non-ASCII
# words: encode/decode throughput against the json codec, and the framed
# size (each stream xz -9, as the module benchmark frames it) against
# xz -9 -T1, zstd -19 and the json codec's framed size. The measurements of
# both files run side by side, one process each.
# Usage: bench/ndjson_shred/run.sh [BUILD_DIR] [MB]
set -euo pipefail
BUILD=${1:-build}
MB=${2:-110}
BIN="$BUILD/bench"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ndjson_shred_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN/ndjson_derive_gen" "$WORK/events.json" "$MB"
# The same events with words of other scripts inside their strings.
sed -e 's/fix/corrigé/g; s/update/更新/g; s/docs/документы/g; s/readme/λεξικό/g; s/cache/キャッシュ/g' \
  "$WORK/events.json" > "$WORK/events_unicode.json"

FILES=("$WORK/events.json" "$WORK/events_unicode.json")
for DATA in "${FILES[@]}"; do
  "$BIN/ndjson_shred_throughput" "$DATA" > "$DATA.shred" &
  "$BIN/ndjson_derive_bench" "$DATA" 9 > "$DATA.json" &
  xz -9 -T1 -c "$DATA" | wc -c > "$DATA.xz" &
  zstd -19 -q -c "$DATA" | wc -c > "$DATA.zstd" &
done
wait

for DATA in "${FILES[@]}"; do
  echo "== $(basename "$DATA"): $(stat -c %s "$DATA") bytes, $(wc -l < "$DATA") lines"
  cat "$DATA.shred"
  shred=$(sed -n 's/^shred framed *\([0-9]*\) bytes/\1/p' "$DATA.shred")
  json=$(sed -n 's/^KZ-9 v3 lossless: *\([0-9,]*\) bytes.*/\1/p' "$DATA.json" | tr -d ,)
  xz_size=$(cat "$DATA.xz")
  zstd_size=$(cat "$DATA.zstd")
  echo "xz -9 -T1              $xz_size bytes"
  echo "zstd -19               $zstd_size bytes"
  echo "json codec framed      $json bytes"
  awk -v s="$shred" -v x="$xz_size" -v z="$zstd_size" -v j="$json" 'BEGIN {
    printf "shred / xz -9 -T1 = %.3f   shred / zstd -19 = %.3f   shred / json = %.3f\n", s / x, s / z, s / j }'
done
