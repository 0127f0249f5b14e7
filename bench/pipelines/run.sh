#!/usr/bin/env bash
# Compress-pipeline benchmark: for each domain of this build, one generated
# sample input, compressed by `kz9 compress <domain>` against xz -9 -T1 and
# zstd -19. Prints sizes and the wall-time ratios kz9 compress / xz -9 -T1
# and kz9 decompress / xz -d, each the median of RUNS runs. Every timed
# command runs on the same two cores (taskset) when taskset is present, so
# kz9 may use two threads and the comparison stays fair on a busy machine.
#
#   bench/pipelines/run.sh [SIZE_MB] [RUNS]      (defaults 16 and 3)
#   KZ9=path/to/kz9 overrides the program (default build/bin/kz9)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SIZE_MB="${1:-16}"
RUNS="${2:-3}"
KZ9="${KZ9:-$ROOT/build/bin/kz9}"
[ -x "$KZ9" ] || { echo "kz9 not built: $KZ9 (cmake --build build --target kz9_bin)" >&2; exit 1; }
PIN=""
command -v taskset >/dev/null && PIN="taskset -c 0,1"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kz9-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
bash "$ROOT/bench/pipelines/gen_inputs.sh" "$WORK/in" "$SIZE_MB"

now() { date +%s.%N; }
# Median wall time in seconds of running "$@" RUNS times.
median_time() {
  local times=()
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

printf '%-10s %-13s %12s %12s %12s %12s %8s %8s\n' domain input bytes kz9 "xz -9" "zstd -19" "c/xz" "d/xz"
for pair in ssh:ssh.log log:app.log columnar:table.csv qcolumnar:table.csv vcf:calls.vcf json:events.ndjson \
            jsondoc:events.json osm:map.osm; do
  domain="${pair%%:*}"; file="$WORK/in/${pair#*:}"
  head -c 65536 "$file" | awk 'NR <= 200' > "$WORK/probe"
  if ! "$KZ9" compress "$domain" "$WORK/probe" "$WORK/probe.kz9" >/dev/null 2>"$WORK/probe.err"; then
    printf '%-10s %-13s %s\n' "$domain" "${pair#*:}" "skipped: $(head -c 90 "$WORK/probe.err")"
    continue
  fi
  tc=$(median_time $PIN "$KZ9" compress "$domain" "$file" "$WORK/out.kz9")
  td=$(median_time $PIN "$KZ9" decompress "$WORK/out.kz9" "$WORK/back")
  cmp -s "$file" "$WORK/back" || { echo "$domain: round trip differs" >&2; exit 1; }
  txc=$(median_time $PIN sh -c "xz -9 -T1 -c '$file' > '$WORK/x.xz'")
  txd=$(median_time $PIN sh -c "xz -d -c '$WORK/x.xz' > '$WORK/back.xz'")
  zs=$(zstd -19 -c -q "$file" | wc -c)
  printf '%-10s %-13s %12d %12d %12d %12d %8.2f %8.2f\n' "$domain" "${pair#*:}" "$(stat -c %s "$file")" \
    "$(stat -c %s "$WORK/out.kz9")" "$(stat -c %s "$WORK/x.xz")" "$zs" \
    "$(awk -v a="$tc" -v b="$txc" 'BEGIN { print a / b }')" "$(awk -v a="$td" -v b="$txd" 'BEGIN { print a / b }')"
done
