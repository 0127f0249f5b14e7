#!/bin/sh
# Inspection commands on generated inputs: bench's comparison table for a
# table and a log, and a selective query against a full decode (wall time
# and block bytes read). Usage: bench/inspect/run.sh [build dir] [rows]
set -eu
BUILD=${1:-build-inspect}
ROWS=${2:-200000}
KZ9="$(cd "$(dirname "$0")/../.." && pwd)/$BUILD/bin/kz9"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-inspect-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

awk -v n="$ROWS" 'BEGIN {
  srand(7); print "ts,host,status,bytes,latency";
  for (i = 0; i < n; i++)
    printf "%d,host%02d,%d,%d,%.3f\n", 1700000000 + i * 3, i % 17, (rand() < 0.9 ? 200 : 404), int(rand() * 90000), rand() * 2
}' > "$WORK/t.csv"
SRC="$(cd "$(dirname "$0")/../.." && pwd)/samples/sshd.log"
for i in 1 2 3 4 5 6 7 8; do cat "$SRC"; done > "$WORK/sshd.log"

"$KZ9" bench qcolumnar "$WORK/t.csv"
"$KZ9" bench ssh "$WORK/sshd.log"

"$KZ9" compress qcolumnar "$WORK/t.csv" "$WORK/t.kz9" --keep-queryable --row-group 16384 >/dev/null
lo=$((1700000000 + ROWS * 3 / 2)); hi=$((lo + 30000))
echo "--- query ts:$lo:$hi, select host,bytes (rows to /dev/null)"
/usr/bin/time -f "query: %es %MKB" "$KZ9" query "$WORK/t.kz9" --where "ts:$lo:$hi" --select host,bytes --limit 100000000 >/dev/null
/usr/bin/time -f "decompress: %es %MKB" "$KZ9" decompress "$WORK/t.kz9" "$WORK/t.out" >/dev/null
/usr/bin/time -f "integrity: %es %MKB" "$KZ9" integrity "$WORK/t.kz9" | tail -1
