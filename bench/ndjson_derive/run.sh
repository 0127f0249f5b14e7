#!/usr/bin/env bash
# Benchmark of the json codec on generated event NDJSON (default 110 MB):
# encode/decode throughput, the codec's size (each stream xz -9, as the
# module benchmark frames it) against xz -9 -T1 and zstd -19 of the file.
# Usage: bench/ndjson_derive/run.sh [BUILD_DIR] [MB]
set -euo pipefail
BUILD=${1:-build}
MB=${2:-110}
BIN="$BUILD/bench"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ndjson_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
DATA="$WORK/events.json"

"$BIN/ndjson_derive_gen" "$DATA" "$MB"
echo "input: $(stat -c %s "$DATA") bytes, $(wc -l < "$DATA") lines"

"$BIN/ndjson_derive_throughput" "$DATA"

( /usr/bin/time -f "xz -9 -T1: %e s" xz -9 -T1 -c "$DATA" | wc -c > "$WORK/xz.size" ) 2> "$WORK/xz.time" &
( /usr/bin/time -f "zstd -19: %e s" zstd -19 -q -c "$DATA" | wc -c > "$WORK/zstd.size" ) 2> "$WORK/zstd.time" &
# The module benchmark: frames every stream with xz -9, decodes through the
# framing, and compares with liblzma -9 of the whole file. Non-zero exit
# when the round trip is not byte-exact.
/usr/bin/time -f "codec bench: %e s" "$BIN/ndjson_derive_bench" "$DATA" 9
wait
echo "xz -9 -T1:  $(cat "$WORK/xz.size") bytes   ($(cat "$WORK/xz.time"))"
echo "zstd -19:   $(cat "$WORK/zstd.size") bytes   ($(cat "$WORK/zstd.time"))"
