#!/usr/bin/env bash
# OSM XML codec benchmark: generates a realistic city extract (unless it
# exists), then reports encode/decode elements per second and the framed
# size of both OSM codecs against `xz -9 -T1` and, when osmium-tool is
# installed, against the same data as OSM PBF.
#
#   bench/osm/run_bench.sh [SIZE] [BUILD_DIR]      SIZE default 120M
#
# Exits non-zero when a round trip is not lossless.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SIZE=${1:-120M}
BUILD=${2:-$ROOT/build}
OUT=$ROOT/bench/out/osm
mkdir -p "$OUT"
IN=$OUT/city-$SIZE.osm

cmake --build "$BUILD" --target osmxml_columns_codec_bin osmxml_codec_bin osm_bench_throughput_bin >/dev/null
[ -f "$IN" ] || python3 "$ROOT/bench/osm/gen_osm.py" "$IN" "$SIZE"
RAW=$(stat -L -c %s "$IN")
echo "input: $IN ($RAW bytes)"

PBF=0
if command -v osmium >/dev/null; then
  osmium cat -O "$IN" -o "$IN.pbf"
  PBF=$(stat -c %s "$IN.pbf")
fi
XZ_START=$(date +%s.%N)
XZ=$(xz -9 -T1 -c "$IN" | wc -c)
XZ_TIME=$(echo "$(date +%s.%N) - $XZ_START" | bc)

"$BUILD/bench/osm_throughput" "$IN"
"$BUILD/bench/osmxml_columns_codec_bench" "$IN" 9 0 "$PBF" > "$OUT/columnar_report.txt"
cat "$OUT/columnar_report.txt"
V2=$(sed -n 's/^KZ-9 v2 lossless: *\([0-9,]*\) bytes.*/\1/p' "$OUT/columnar_report.txt" | tr -d ,)
"$BUILD/bench/osmxml_codec_bench" "$IN" 9 0 "$PBF" > "$OUT/rowmajor_report.txt"
cat "$OUT/rowmajor_report.txt"
V1=$(sed -n 's/^KZ-9 lossless: *\([0-9,]*\) bytes.*/\1/p' "$OUT/rowmajor_report.txt" | tr -d ,)

echo
echo "== summary: $(basename "$IN"), $RAW bytes"
printf '  %-22s %12s bytes  %6.2f%% of input\n' "xz -9 -T1 (${XZ_TIME%.*}s)" "$XZ" "$(echo "100*$XZ/$RAW" | bc -l)"
[ "$PBF" -gt 0 ] && printf '  %-22s %12s bytes  %6.2f%% of input\n' "OSM PBF (osmium)" "$PBF" "$(echo "100*$PBF/$RAW" | bc -l)"
printf '  %-22s %12s bytes  %6.2f%% of input  (xz/ours %.2fx)\n' "columnar (osm)" "$V2" "$(echo "100*$V2/$RAW" | bc -l)" "$(echo "$XZ/$V2" | bc -l)"
printf '  %-22s %12s bytes  %6.2f%% of input  (xz/ours %.2fx)\n' "row-major" "$V1" "$(echo "100*$V1/$RAW" | bc -l)" "$(echo "$XZ/$V1" | bc -l)"
