#!/usr/bin/env bash
# What publishing an output costs: `kz9 compress` and `kz9 decompress` of a
# small (10 KB) and a large (100 MB) web access log, each paired against
# the same command of another build (one that renames its output into
# place without flushing it to the disk, say). The output is written,
# flushed to the disk, closed, renamed and its folder flushed; the cost of
# the flushes is the disk's, so WORK must sit on the disk to be measured
# (not a tmpfs). The two commands of a pair run in turn (A B A B ...) and
# each figure is the median of the per-pair ratios.
#
# Columns: file, command, wall ratio and CPU ratio (this build / the other,
# medians of the pairs), median wall seconds of each.
#
#   bench/publish/run.sh OTHER_KZ9 [RUNS] [BIG_MB]   (defaults 5, 100)
#   KZ9=path/to/kz9 overrides this build's program (default build/bin/kz9)
#   WORK_DIR=folder on the disk to measure (default: a new one in TMPDIR)
#   PIN_CPUS=0-7 pins every timed command to those cores (default: none)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OTHER="${1:?usage: bench/publish/run.sh OTHER_KZ9 [RUNS] [BIG_MB]}"
RUNS="${2:-5}"
BIG_MB="${3:-100}"
KZ9="${KZ9:-$ROOT/build/bin/kz9}"
[ -x "$KZ9" ] || { echo "kz9 not built: $KZ9 (cmake --build build --target kz9_bin)" >&2; exit 1; }
[ -x "$OTHER" ] || { echo "no program at $OTHER" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }
PIN=()
[ -n "${PIN_CPUS:-}" ] && command -v taskset >/dev/null && PIN=(taskset -c "$PIN_CPUS")

WORK="$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/kz9-bench-publish.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/pipelines/pair.sh"

python3 "$ROOT/bench/pipelines/gen_inputs.py" "$WORK" "$BIG_MB" access
mv "$WORK/access.log" "$WORK/large.log"
head -c 10240 "$WORK/large.log" > "$WORK/small.log"

echo "# $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg) cores $(nproc) runs $RUNS" \
     "fs $(stat -f -c %T "$WORK") ${PIN_CPUS:+pinned $PIN_CPUS}"
printf '%-6s %-10s %8s %8s %9s %9s\n' file command wall cpu "s-this" "s-other"
row() {  # file command A B
  read -r wall cpu _ _ wa wb < <(pair "$3" "$4")
  printf '%-6s %-10s %8s %8s %9s %9s\n' "$1" "$2" "$(fmt "$wall")" "$(fmt "$cpu")" "$(fmt "$wa")" "$(fmt "$wb")"
}
for size in small large; do
  in="$WORK/$size.log"
  # The large file through the streaming pipeline with the fast backend:
  # the publish step, not the coder, should be what the pair tells apart.
  how="log"
  [ "$size" = large ] && how="log --stream --backend zstd"
  "$KZ9" compress $how "$in" "$WORK/$size.kz9" >/dev/null
  row "$size" compress "'$KZ9' compress $how '$in' '$WORK/a.kz9'" "'$OTHER' compress $how '$in' '$WORK/b.kz9'"
  row "$size" decompress "'$KZ9' decompress '$WORK/$size.kz9' '$WORK/a.out'" \
      "'$OTHER' decompress '$WORK/$size.kz9' '$WORK/b.out'"
  rm -f "$WORK"/a.* "$WORK"/b.*
done
