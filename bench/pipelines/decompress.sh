#!/usr/bin/env bash
# Decompress benchmark against `xz -d`, kind by kind: each generated
# real-shaped input (bench/pipelines/gen_inputs.py) is compressed once with
# `kz9 compress DOMAIN` (auto by default) and once with `xz -9 -T1`; then
# `kz9 decompress` of the archive to a file and `xz -d -c > file` run in
# turn (A B A B ...), each figure the median of the per-pair ratios, and
# the output is checked to be the input byte for byte.
#
# Columns: input bytes; median wall seconds of each; wall and CPU (user +
# system) ratios kz9 / xz; peak resident MiB of kz9 and of xz.
#
#   bench/pipelines/decompress.sh [SCALE] [RUNS] [KINDS]   (defaults 1, 7, all)
#     SCALE multiplies the size of the files each kind stands for (0.6 to
#     16 MB): 10 times them is the large case.
#   KZ9=path/to/kz9 overrides the program (default build/bin/kz9)
#   DOMAIN=columnar compresses with that domain instead of auto (kinds that
#     do not take it fail to compress and are skipped)
#   PIN_CPUS=0-7 pins every timed command to those cores (default: none)
#
# The machine's load moves wall times: with other work running, read the
# CPU ratio beside the wall ratio, or compare instruction counts
# (valgrind --tool=callgrind) of the two commands.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SCALE="${1:-1}"
RUNS="${2:-7}"
ONLY="${3:-}"
KZ9="${KZ9:-$ROOT/build/bin/kz9}"
DOMAIN="${DOMAIN:-auto}"
[ -x "$KZ9" ] || { echo "kz9 not built: $KZ9 (cmake --build build --target kz9_bin)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }
PIN=()
[ -n "${PIN_CPUS:-}" ] && command -v taskset >/dev/null && PIN=(taskset -c "$PIN_CPUS")

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kz9-dbench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/pipelines/pair.sh"

# kind file real-size-MB
KINDS="table:table.csv:2.8
ndjson:log.ndjson:7
vcf:calls.vcf:16
geojson:places.geojson:3.2
osm:map.osm:14
service:service.log:0.6
dicom:mr.dcm:2.1
ssh:ssh.log:4"

echo "# $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg) cores $(nproc) runs $RUNS scale $SCALE domain $DOMAIN ${PIN_CPUS:+pinned $PIN_CPUS}"
printf '%-8s %-9s %11s | %7s %7s | %6s %6s | %6s %6s\n' kind codec bytes "kz9 s" "xz s" wall cpu "MiB" "xz MiB"
while IFS=: read -r kind file real; do
  if [ -n "$ONLY" ] && ! [[ " $ONLY " == *" $kind "* ]]; then continue; fi
  mb="$(awk -v r="$real" -v s="$SCALE" 'BEGIN { print r * s }')"
  python3 "$ROOT/bench/pipelines/gen_inputs.py" "$WORK/in" "$mb" "$kind" >/dev/null
  in="$WORK/in/$file"
  if ! "$KZ9" compress "$DOMAIN" "$in" "$WORK/a.kz9" > "$WORK/report" 2>&1; then
    echo "$kind: compress $DOMAIN refused it, skipped: $(tail -n 1 "$WORK/report")" >&2
    rm -rf "$WORK/in"; continue
  fi
  codec="$(sed -n 's/.*selected codec: \([a-z]*\).*/\1/p' "$WORK/report" | head -1)"
  xz -9 -T1 -c "$in" > "$WORK/x.xz"
  read -r rw rc ma mb_ wa wb < <(pair "exec '$KZ9' decompress '$WORK/a.kz9' '$WORK/back'" \
                                      "exec xz -d -c '$WORK/x.xz' > '$WORK/back.x'")
  cmp -s "$in" "$WORK/back" || { echo "$kind: round trip differs" >&2; exit 1; }
  printf '%-8s %-9s %11d | %7s %7s | %6s %6s | %6s %6s\n' "$kind" "${codec:-$DOMAIN}" "$(stat -c %s "$in")" \
    "$(fmt "$wa")" "$(fmt "$wb")" "$(fmt "$rw")" "$(fmt "$rc")" "$(mib "$ma")" "$(mib "$mb_")"
  rm -rf "$WORK/in" "$WORK/a.kz9" "$WORK/x.xz" "$WORK/back"*
done <<< "$KINDS"
