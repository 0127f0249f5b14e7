#!/usr/bin/env bash
# Compress-pipeline benchmark: for each domain of this build, one generated
# sample input, compressed by `kz9 compress <domain>` and `kz9 compress
# auto` against xz -9 -T1, and decompressed against xz -d. Each figure is
# the median of RUNS runs of the whole program; every timed command runs
# on the same two cores (taskset) when taskset is present, so kz9 may use
# two threads and the comparison stays fair on a busy machine.
#
# Columns: sizes (input, kz9 named, xz -9, zstd -19); wall-time ratios
# against xz (c = named compress / xz -9 -T1, auto = auto compress /
# xz -9 -T1, d = decompress / xz -d); CPU-time ratios (user + system) for
# the same three; peak resident memory in MiB of kz9 named compress, auto
# compress and decompress, and of xz -9 -T1 and xz -d.
#
#   bench/pipelines/run.sh [SIZE_MB] [RUNS] [DOMAINS]   (defaults 16, 3, all)
#   KZ9=path/to/kz9 overrides the program (default build/bin/kz9)
#   PIN_CPUS=2,3 pins to other cores (default 0,1)
#   LINE_MB=N adds a row for one N MB NDJSON line (qjson and auto).
#   BIG_MB=N adds a second table: every domain that compresses as a stream
#   (`compress <domain> --stream`: line chunks, or the bounded queryable
#   encoders) on an N MB input (1024 for the 1 GB rows), one run each
#   (BIG_RUNS), wall and CPU against xz -9 -T1, peak MiB of both; memory
#   should stay flat as N grows.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SIZE_MB="${1:-16}"
RUNS="${2:-3}"
ONLY="${3:-}"
KZ9="${KZ9:-$ROOT/build/bin/kz9}"
[ -x "$KZ9" ] || { echo "kz9 not built: $KZ9 (cmake --build build --target kz9_bin)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }
PIN=""
command -v taskset >/dev/null && PIN="taskset -c ${PIN_CPUS:-0,1}"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kz9-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
bash "$ROOT/bench/pipelines/gen_inputs.sh" "$WORK/in" "$SIZE_MB"
if [ -n "${LINE_MB:-}" ]; then
  awk -v want="$((LINE_MB * 1048576))" 'BEGIN {
    srand(17); printf "{\"rows\":["; n = 0; k = 0
    while (n < want) {
      s = sprintf("%s{\"id\":%d,\"name\":\"user%d\",\"score\":%.3f,\"ok\":%s}", (k ? "," : ""), k, int(rand()*5000),
                  rand()*100, (rand() < .5 ? "true" : "false"))
      printf "%s", s; n += length(s); k++
    }
    print "]}"
  }' > "$WORK/in/line.ndjson"
fi

# Runs "$@" RUNS times; prints the medians "wall cpu rss_kib".
measure() {
  local w=() c=() m=()
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" "$@" >/dev/null 2>&1
    read -r e u s k < "$WORK/time"
    w+=("$e"); c+=("$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')"); m+=("$k")
  done
  med() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
  echo "$(med "${w[@]}") $(med "${c[@]}") $(med "${m[@]}")"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%d", k / 1024 }'; }

printf '%-10s %-13s %10s %10s %10s %10s | %6s %6s %6s | %6s %6s %6s | %6s %6s %6s %6s %6s\n' \
  domain input bytes kz9 "xz -9" "zstd -19" "c/xz" auto "d/xz" "cpu c" auto "cpu d" "MiB c" auto "d" "xz c" "xz d"
pairs="ssh:ssh.log log:app.log columnar:table.csv qcolumnar:table.csv vcf:calls.vcf json:events.ndjson jsondoc:events.json osm:map.osm"
[ -n "${LINE_MB:-}" ] && pairs="$pairs qjson:line.ndjson"
for pair in $pairs; do
  domain="${pair%%:*}"; file="$WORK/in/${pair#*:}"
  if [ -n "$ONLY" ] && ! [[ " $ONLY " == *" $domain "* ]]; then continue; fi
  head -c 65536 "$file" | awk 'NR <= 200' > "$WORK/probe"
  if [ "${pair#*:}" != line.ndjson ] && ! "$KZ9" compress "$domain" "$WORK/probe" "$WORK/probe.kz9" >/dev/null 2>"$WORK/probe.err"; then
    printf '%-10s %-13s %s\n' "$domain" "${pair#*:}" "skipped: $(head -c 90 "$WORK/probe.err")"
    continue
  fi
  read -r wc cc mc < <(measure $PIN "$KZ9" compress "$domain" "$file" "$WORK/out.kz9")
  read -r wa ca ma < <(measure $PIN "$KZ9" compress auto "$file" "$WORK/auto.kz9")
  read -r wd cd md < <(measure $PIN "$KZ9" decompress "$WORK/out.kz9" "$WORK/back")
  cmp -s "$file" "$WORK/back" || { echo "$domain: round trip differs" >&2; exit 1; }
  read -r wxc cxc mxc < <(measure $PIN sh -c "exec xz -9 -T1 -c '$file' > '$WORK/x.xz'")
  read -r wxd cxd mxd < <(measure $PIN sh -c "exec xz -d -c '$WORK/x.xz' > '$WORK/back.xz'")
  zs=$(zstd -19 -T1 -c -q "$file" | wc -c)
  printf '%-10s %-13s %10d %10d %10d %10d | %6s %6s %6s | %6s %6s %6s | %6s %6s %6s %6s %6s\n' \
    "$domain" "${pair#*:}" "$(stat -c %s "$file")" "$(stat -c %s "$WORK/out.kz9")" "$(stat -c %s "$WORK/x.xz")" "$zs" \
    "$(ratio "$wc" "$wxc")" "$(ratio "$wa" "$wxc")" "$(ratio "$wd" "$wxd")" \
    "$(ratio "$cc" "$cxc")" "$(ratio "$ca" "$cxc")" "$(ratio "$cd" "$cxd")" \
    "$(mib "$mc")" "$(mib "$ma")" "$(mib "$md")" "$(mib "$mxc")" "$(mib "$mxd")"
done

if [ -n "${BIG_MB:-}" ]; then
  RUNS="${BIG_RUNS:-1}"
  rm -f "$WORK"/*.kz9 "$WORK"/back* "$WORK"/x.xz
  rm -rf "$WORK/in"
  bash "$ROOT/bench/pipelines/gen_inputs.sh" "$WORK/big" "$BIG_MB"
  echo
  echo "streaming compress, ${BIG_MB} MB inputs (compress <domain> --stream; default chunk and row group)"
  printf '%-10s %-13s %11s %10s %10s | %6s %6s | %6s %6s\n' domain input bytes kz9 "xz -9" "c/xz" "cpu c" "MiB c" "xz c"
  for pair in ssh:ssh.log log:app.log columnar:table.csv qcolumnar:table.csv vcf:calls.vcf json:events.ndjson \
              qjson:events.ndjson; do
    domain="${pair%%:*}"; file="$WORK/big/${pair#*:}"
    if [ -n "$ONLY" ] && ! [[ " $ONLY " == *" $domain "* ]]; then continue; fi
    read -r wc cc mc < <(measure $PIN "$KZ9" compress "$domain" --stream "$file" "$WORK/out.kz9")
    "$KZ9" decompress "$WORK/out.kz9" "$WORK/back" >/dev/null 2>&1
    cmp -s "$file" "$WORK/back" || { echo "$domain --stream: round trip differs" >&2; exit 1; }
    rm -f "$WORK/back"
    read -r wxc cxc mxc < <(measure $PIN sh -c "exec xz -9 -T1 -c '$file' > '$WORK/x.xz'")
    printf '%-10s %-13s %11d %10d %10d | %6s %6s | %6s %6s\n' \
      "$domain" "${pair#*:}" "$(stat -c %s "$file")" "$(stat -c %s "$WORK/out.kz9")" "$(stat -c %s "$WORK/x.xz")" \
      "$(ratio "$wc" "$wxc")" "$(ratio "$cc" "$cxc")" "$(mib "$mc")" "$(mib "$mxc")"
  done
fi
