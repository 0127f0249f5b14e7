#!/usr/bin/env bash
# The directory watcher against its obvious peers on generated trees:
#  - scan: `kz9_watch --once` over FILES files in 1,000 directories when no
#    file is old enough (two scans, no content read) against two runs of
#    `find DIR -type f -printf '%s %T@\n'` (aim: at most 2x);
#  - tiering TIER_MB of logs, CSV and NDJSON: size against `xz -9 -T1 -k`
#    per file (aim: smaller), time against `kz9 compress auto` per file
#    (aims: 1.2x keeping originals, 1.6x deleting them).
# usage: bench/watch/run.sh BUILD_DIR [FILES (100000)] [TIER_MB (1000)] [WORK_DIR]
set -euo pipefail
BUILD=${1:?build dir}
FILES=${2:-100000}
MB=${3:-1000}
WORK=${4:-/tmp/kz9-bench-watch}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
now() { date +%s.%N; }
ratio() { echo "scale=2; $1 / $2" | bc; }

SCAN="$WORK/scan-$FILES"
[ -d "$SCAN" ] || python3 "$HERE/gen_tree.py" "$SCAN" "$FILES" 1000 "$(echo "$FILES * 0.0005" | bc)"
sync
find "$SCAN" -type f -printf '%s %T@\n' >/dev/null  # warm the cache for both
s=$(now); find "$SCAN" -type f -printf '%s %T@\n' >/dev/null; find "$SCAN" -type f -printf '%s %T@\n' >/dev/null; e=$(now)
find_t=$(echo "$e - $s" | bc)
s=$(now); "$BUILD/bin/kz9_watch" "$SCAN" --once --older-than 1000d; e=$(now)
watch_t=$(echo "$e - $s" | bc)
echo "scan of $FILES files (2 scans): kz9_watch ${watch_t}s | find ${find_t}s | $(ratio "$watch_t" "$find_t")x find"

TIER="$WORK/tier-$MB"
[ -d "$TIER" ] || python3 "$HERE/gen_tree.py" "$TIER" 200 20 "$MB"
ORIG=$(du -sb --apparent-size "$TIER" | cut -f1)
fresh() { rm -rf "$WORK/t" && cp -a "$TIER" "$WORK/t"; }

fresh
s=$(now); "$BUILD/bin/kz9_watch" "$WORK/t" --once --older-than 1d >/dev/null; e=$(now)
keep_t=$(echo "$e - $s" | bc)
kz9_size=$(find "$WORK/t" -name '*.kz9' -printf '%s\n' | awk '{s+=$1} END {print s}')

fresh
s=$(now); "$BUILD/bin/kz9_watch" "$WORK/t" --once --older-than 1d --delete-original >/dev/null; e=$(now)
del_t=$(echo "$e - $s" | bc)

fresh
s=$(now)
find "$WORK/t" -type f ! -name '.*' -print0 | while IFS= read -r -d '' f; do
  "$BUILD/bin/kz9" compress auto "$f" "$f.kz9" --optimize query >/dev/null
done
e=$(now)
plain_t=$(echo "$e - $s" | bc)

fresh
find "$WORK/t" -type f -print0 | xargs -0 -n 1 xz -9 -T1 -k
xz_size=$(find "$WORK/t" -name '*.xz' -printf '%s\n' | awk '{s+=$1} END {print s}')
rm -rf "$WORK/t"

echo "tiering $ORIG bytes in 200 files: kz9_watch $kz9_size B | xz -9 $xz_size B | size $(echo "scale=3; $kz9_size / $xz_size" | bc)x xz"
echo "time: keep ${keep_t}s, delete ${del_t}s, kz9 compress auto per file ${plain_t}s | keep $(ratio "$keep_t" "$plain_t")x, delete $(ratio "$del_t" "$plain_t")x"
