#!/usr/bin/env bash
# Generic log codec against xz -9 -T1 and zstd -19 on generated logs of
# three kinds (about 110 MB each).
# usage: bench/autolog/run.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
BUILD=${1:?build dir}
WORK=${2:-/tmp/kz9-bench-autolog}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
for kind in access app kernel; do
  f="$WORK/$kind.log"
  [ -s "$f" ] || python3 "$HERE/gen_logs.py" "$kind" "$f" 110
done
for kind in access app kernel; do
  f="$WORK/$kind.log"
  echo "=== $kind: $(wc -l <"$f") lines, $(stat -c %s "$f") bytes"
  "$BUILD/bench/autolog_codec_throughput" "$f"
  s=$(date +%s.%N); x=$(xz -9 -T1 -c "$f" | wc -c); e=$(date +%s.%N)
  echo "xz -9 -T1  $x bytes  $(echo "$e - $s" | bc) s"
  s=$(date +%s.%N); z=$(zstd -19 -q -c "$f" | wc -c); e=$(date +%s.%N)
  echo "zstd -19   $z bytes  $(echo "$e - $s" | bc) s"
done
