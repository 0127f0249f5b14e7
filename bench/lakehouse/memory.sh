#!/usr/bin/env bash
# What one request costs the gateways in memory: the peak resident memory
# (VmHWM) of s3_front answering a 100-byte range and of lakehouse_gate
# answering the whole Parquet file, each the first request for its object
# (the conversion), with its time. Two tables: the archive of ROWS rows
# "1,aaaa" (default 38,300,000; a 123 KB archive) and a generated event
# table of EVENTS rows (default 5,000,000) tiered from Parquet. With
# BASE=<another build folder> its programs run the same requests beside
# this build's, and the ratios are printed.
#   BUILD (default build), BASE (none), ROWS, EVENTS
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
BASE=${BASE:-}
ROWS=${ROWS:-38300000}
EVENTS=${EVENTS:-5000000}
cmake --build "$BUILD" -j3 --target lakehouse_bench_gen_bin lakehouse_gate_bin s3_front_bin kz9_bin >/dev/null
source bench/lib/serve.sh

bench_workdir gatemem INT
mkdir -p "$WORK/root" "$WORK/gen"
python3 -c "import sys; sys.stdout.write('1,aaaa\n' * $ROWS)" >"$WORK/big.csv"
"$BUILD/bin/kz9" compress qcolumnar --keep-queryable "$WORK/big.csv" "$WORK/root/big.csv.kz9" >/dev/null
rm "$WORK/big.csv"
# The same archive under the lakehouse's name for it.
ln "$WORK/root/big.csv.kz9" "$WORK/root/big.parquet.kz9"
"$BUILD/bench/lakehouse_bench_gen" "$WORK/gen" "$EVENTS"
cp "$WORK/gen/snappy.parquet" "$WORK/root/events.parquet"
"$BUILD/bin/lakehouse_gate" tier "$WORK/root" >/dev/null
rm -rf "$WORK/gen"

peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# measure BUILD_DIR gateway object -> "peak_KiB seconds status"
measure() {
  local build=$1 gate=$2 object=$3 out pid url t status
  rm -rf "$WORK/cache" "$WORK/tmp"
  mkdir -p "$WORK/tmp"
  out="$WORK/$gate.out"
  if [ "$gate" = s3_front ]; then
    TMPDIR="$WORK/tmp" "$build/bin/s3_front" serve "$WORK/root" --port 0 --cache "$WORK/cache" >"$out" 2>/dev/null &
    pid=$!
    wait_for_line "$out" " at http"
    url="$(sed -n 's/^KZ-9 S3 gateway: .* at \(http[^ ]*\) .*/\1/p' "$out")/kz9/$object"
    range=(-r 0-99)
  else
    TMPDIR="$WORK/tmp" "$build/bin/lakehouse_gate" serve "$WORK/root" --port 0 --cache "$WORK/cache" >"$out" 2>/dev/null &
    pid=$!
    wait_for_line "$out" " at http"
    url="$(sed -n 's/^KZ-9 cold-tier gateway serving .* at //p' "$out")/$object"
    range=()
  fi
  read -r t status < <(curl -s -o /dev/null -w '%{time_total} %{http_code}\n' "${range[@]}" "$url")
  echo "$(peak_kib $pid) $t $status"
  kill -INT $pid
  wait $pid 2>/dev/null || true
}

echo "# gateways' memory for one request, $(nproc) CPUs (shared machine: times are noisy)"
echo "# big: $ROWS rows '1,aaaa', archive $(stat -c %s "$WORK/root/big.csv.kz9") bytes;" \
  "events: $EVENTS rows, archive $(stat -c %s "$WORK/root/events.parquet.kz9") bytes"
printf "%-15s %-22s %-6s %12s %9s %6s\n" gateway request build peak_KiB seconds status
for row in "s3_front big.csv" "lakehouse_gate big.parquet" "s3_front events.parquet" "lakehouse_gate events.parquet"; do
  read -r gate object <<<"$row"
  what=$([ "$gate" = s3_front ] && echo "$object 0-99" || echo "$object")
  read -r peak t status <<<"$(measure "$BUILD" "$gate" "$object")"
  printf "%-15s %-22s %-6s %12s %9s %6s\n" "$gate" "$what" this "$peak" "$t" "$status"
  if [ -n "$BASE" ]; then
    read -r bpeak bt bstatus <<<"$(measure "$BASE" "$gate" "$object")"
    printf "%-15s %-22s %-6s %12s %9s %6s\n" "$gate" "$what" base "$bpeak" "$bt" "$bstatus"
    echo "# $gate $what base/this: peak $(ratio "$bpeak" "$peak")x, time $(ratio "$bt" "$t")x"
  fi
done
