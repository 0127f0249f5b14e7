#!/usr/bin/env bash
# Columnar table codec against xz -9 -T1 and zstd -19 on generated typed
# tables (numeric sensor readings, sales orders, a mixed ';' table).
# usage: bench/csv/run.sh BUILD_DIR [MEGABYTES] [WORK_DIR]
set -euo pipefail
BUILD=${1:?build dir}
MB=${2:-30}
WORK=${3:-/tmp/kz9-bench-csv}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
declare -A DELIM=([numeric]="," [sales]="," [mixed]=";")
for kind in numeric sales mixed; do
  f="$WORK/$kind-${MB}M.csv"
  [ -s "$f" ] || python3 "$HERE/gen_tables.py" "$kind" "$f" "$MB"
  echo "=== $kind: $(wc -l <"$f") lines, $(stat -c %s "$f") bytes"
  "$BUILD/bench/csv_bench" "$f" "${DELIM[$kind]}"
  s=$(date +%s.%N); x=$(xz -9 -T1 -c "$f" | wc -c); e=$(date +%s.%N)
  echo "xz -9 -T1    $x bytes  $(echo "$e - $s" | bc) s"
  s=$(date +%s.%N); z=$(zstd -19 -q -c "$f" | wc -c); e=$(date +%s.%N)
  echo "zstd -19     $z bytes  $(echo "$e - $s" | bc) s"
  s=$(date +%s.%N)
  "$BUILD/bin/kz9" compress columnar --delim "${DELIM[$kind]}" "$f" "$WORK/$kind.kz9" | sed -n '3p;5p'
  e=$(date +%s.%N)
  echo "kz9 compress (encode, gate, raw alternative): $(echo "$e - $s" | bc) s"
done
