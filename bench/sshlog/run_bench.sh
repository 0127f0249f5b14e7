#!/usr/bin/env bash
# Benchmarks the SSH codec on a generated sshd log of realistic shape.
#
#   bench/sshlog/run_bench.sh [size-MB (default 60)] [templates.csv]
#
# Binaries are taken from $KZ9_BENCH_BIN_DIR (default: build/bench). The log is
# generated into a temporary directory that is removed afterwards.
# Prints encode/decode lines per second, the packed size (every stream
# xz -9 on its own, as the container packs them) and xz -9 -T1 of the
# whole file. Exits non-zero when the round trip is not exact.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${KZ9_BENCH_BIN_DIR:-$root/build/bench}
size_mb=${1:-60}
templates=${2:-$root/codecs/sshlog/templates/sshd_templates.csv}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
log=$tmp/sshd.log

python3 "$here/gen_sshlog.py" --size-mb "$size_mb" --seed 1 > "$log"
bytes=$(stat -c %s "$log")
echo "generated $bytes bytes of sshd log"
echo

"$bin/sshlog_throughput" "$log" "$templates" 3
"$bin/sshlog_codec_bench" "$log" "$templates" 9 | tee "$tmp/report"

packed=$(awk '/^KZ-9 lossless:/ {gsub(",", "", $3); print $3}' "$tmp/report")
xz_size=$(xz -9 -T1 -c "$log" | wc -c)
echo
echo "=== summary ==="
printf "input                 %15d bytes\n" "$bytes"
printf "ssh codec, packed     %15d bytes  (%.2f%%)\n" "$packed" "$(echo "100*$packed/$bytes" | bc -l)"
printf "xz -9 -T1             %15d bytes  (%.2f%%)\n" "$xz_size" "$(echo "100*$xz_size/$bytes" | bc -l)"
printf "packed / xz           %15.3f\n" "$(echo "$packed/$xz_size" | bc -l)"
