#!/usr/bin/env bash
# Bulk migration against `find | xargs -P N -n 1 xz -9 -T1 -k` on a
# generated estate (logs, CSV, NDJSON, VCF; 10 KB to 200 MB per file):
# wall time, total size and peak RSS on 2 and on all cores, and the
# scaling from 1 to N workers.
# usage: bench/migrate/run.sh BUILD_DIR [TOTAL_MB (2000)] [WORK_DIR]
set -euo pipefail
BUILD=${1:?build dir}
MB=${2:-2000}
WORK=${3:-/tmp/kz9-bench-migrate}
HERE=$(cd "$(dirname "$0")" && pwd)
CORES=$(nproc)
SRC="$WORK/src-$MB"
[ -d "$SRC" ] || python3 "$HERE/gen_tree.py" "$SRC" "$MB"
ORIG=$(du -sb --apparent-size "$SRC" | cut -f1)
echo "estate: $(find "$SRC" -type f | wc -l) files, $ORIG bytes; $CORES cores"

# Peak RSS (KB) of the last timed command, from GNU time's %M.
timed() { /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" > "$WORK/out.txt"; cat "$WORK/time.txt"; }

migrate() {  # workers mode
  rm -rf "$WORK/dst"
  read -r wall rss < <(timed "$BUILD/bin/kz9_migrate" "$SRC" "$WORK/dst" --workers "$1" --mode "$2" --optimize size)
  size=$(find "$WORK/dst" -name '*.kz9' -printf '%s\n' | awk '{s+=$1} END {print s}')
  echo "$wall $size $rss"
}
peer() {  # workers
  rm -rf "$WORK/xz" && cp -r "$SRC" "$WORK/xz"
  s=$(date +%s.%N)
  find "$WORK/xz" -type f -print0 | xargs -0 -P "$1" -n 1 xz -9 -T1 -k
  e=$(date +%s.%N)
  size=$(find "$WORK/xz" -name '*.xz' -printf '%s\n' | awk '{s+=$1} END {print s}')
  echo "$(echo "$e - $s" | bc) $size"
}

for n in 2 "$CORES"; do
  for mode in thread process; do
    read -r w s rss < <(migrate "$n" "$mode")
    read -r pw ps < <(peer "$n")
    echo "workers=$n $mode: kz9 ${w}s $s B (peak RSS ${rss} KB) | xz ${pw}s $ps B | size ratio $(echo "scale=3; $s / $ps" | bc)x xz, wall $(echo "scale=2; $w / $pw" | bc)x xz, $(echo "scale=2; $ORIG / 1000000 / $w" | bc) MB/s"
  done
done
read -r w1 _ _ < <(migrate 1 thread)
for n in 1 2 "$CORES"; do
  read -r w _ _ < <(migrate "$n" thread)
  echo "scaling: $n workers ${w}s speed-up $(echo "scale=2; $w1 / $w" | bc) (aim >= 0.8 x $n)"
done
grep -E "aggregate encode|>> project|>> at" "$WORK/out.txt" || true
