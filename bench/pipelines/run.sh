#!/usr/bin/env bash
# Compress-pipeline benchmark against the obvious peer, kind by kind: for
# each generated real-shaped input (bench/pipelines/gen_inputs.py),
# `kz9 compress auto` and `kz9 compress <domain>` for every domain that
# takes the kind are timed against `xz -9 -T1` of the same file, and
# `kz9 decompress` of the auto archive against `xz -d`. The two commands of
# a pair run in turn (A B A B ...) and each figure is the median of the
# per-pair ratios, so a machine whose speed drifts still compares fairly.
#
# Columns: sizes (input, kz9, xz -9); wall and CPU (user + system) ratios
# against the peer; peak resident MiB of kz9 and of the peer.
#
#   bench/pipelines/run.sh [SIZE_MB|real] [RUNS] [KINDS]   (defaults real, 5, all)
#     real: each kind at the size of the files it stands for (0.6 to 16 MB)
#   KZ9=path/to/kz9 overrides the program (default build/bin/kz9)
#   PIN_CPUS=0-7 pins every timed command to those cores (default: none)
#   BIG_MB=N adds the large-input table: a web access log of N MB (and the
#     other line kinds) through `compress <domain> --stream` and whole-file
#     compress, wall and CPU against xz -9 -T1 and peak MiB of each; memory
#     should stay flat in N with --stream. BIG_RUNS runs each (default 1).
#   WRAPPERS=1 adds the programs that call the pipeline, each paired against
#     `kz9 compress` of the same bytes: `parquet_bridge to` (a generated
#     table as Parquet) against `compress qcolumnar` of the CSV the bridge
#     renders; a PUT to `kz9_cloud serve` (curl, loopback) against
#     `compress auto --optimize query --keep-queryable` of the body;
#     `kz9_doctor scan` of 200 small files against `compress auto` of each
#     file in turn. WRAP_MB sizes the table and the body (default 14).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SIZE="${1:-real}"
RUNS="${2:-5}"
ONLY="${3:-}"
KZ9="${KZ9:-$ROOT/build/bin/kz9}"
[ -x "$KZ9" ] || { echo "kz9 not built: $KZ9 (cmake --build build --target kz9_bin)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }
PIN=()
[ -n "${PIN_CPUS:-}" ] && command -v taskset >/dev/null && PIN=(taskset -c "$PIN_CPUS")

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kz9-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# kind file real-size-MB domains
KINDS="table:table.csv:2.8:columnar,qcolumnar
ndjson:log.ndjson:7:json,jsondoc,qjson
vcf:calls.vcf:16:vcf
geojson:places.geojson:3.2:jsondoc
osm:map.osm:14:osm
service:service.log:0.6:log
dicom:mr.dcm:2.1:dicom
ssh:ssh.log:4:ssh,log"

. "$ROOT/bench/pipelines/pair.sh"

echo "# $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg) cores $(nproc) runs $RUNS size $SIZE ${PIN_CPUS:+pinned $PIN_CPUS}"
printf '%-8s %-9s %10s %10s %10s | %6s %6s | %6s %6s\n' kind command bytes kz9 "xz -9" wall cpu "MiB" "peer"
while IFS=: read -r kind file real domains; do
  if [ -n "$ONLY" ] && ! [[ " $ONLY " == *" $kind "* ]]; then continue; fi
  mb="$SIZE"; [ "$SIZE" = real ] && mb="$real"
  python3 "$ROOT/bench/pipelines/gen_inputs.py" "$WORK/in" "$mb" "$kind"
  in="$WORK/in/$file"
  xz -9 -T1 -c "$in" > "$WORK/x.xz"
  bytes=$(stat -c %s "$in"); xzb=$(stat -c %s "$WORK/x.xz")
  peer_c="exec xz -9 -T1 -c '$in' > '$WORK/p.xz'"
  for d in auto ${domains//,/ }; do
    read -r rw rc ma mb_ _ < <(pair "exec '$KZ9' compress $d '$in' '$WORK/$d.kz9'" "$peer_c")
    printf '%-8s %-9s %10d %10d %10d | %6s %6s | %6s %6s\n' "$kind" "c $d" "$bytes" "$(stat -c %s "$WORK/$d.kz9")" "$xzb" \
      "$(fmt "$rw")" "$(fmt "$rc")" "$(mib "$ma")" "$(mib "$mb_")"
  done
  read -r rw rc ma mb_ _ < <(pair "exec '$KZ9' decompress '$WORK/auto.kz9' '$WORK/back'" \
                                "exec xz -d -c '$WORK/x.xz' > '$WORK/back.x'")
  cmp -s "$in" "$WORK/back" || { echo "$kind: round trip differs" >&2; exit 1; }
  printf '%-8s %-9s %10d %10d %10d | %6s %6s | %6s %6s\n' "$kind" "d auto" "$bytes" "$(stat -c %s "$WORK/auto.kz9")" "$xzb" \
    "$(fmt "$rw")" "$(fmt "$rc")" "$(mib "$ma")" "$(mib "$mb_")"
  rm -rf "$WORK/in" "$WORK"/*.kz9 "$WORK/back"*
done <<< "$KINDS"

if [ -n "${BIG_MB:-}" ]; then
  RUNS="${BIG_RUNS:-1}"
  echo
  echo "large inputs, ${BIG_MB} MB (whole-file and --stream compress; default chunk and row group)"
  printf '%-8s %-20s %11s %10s %10s | %6s %6s | %6s %6s\n' kind command bytes kz9 "xz -9" wall cpu "MiB" "peer"
  for entry in access:access.log:log table:table.csv:columnar ndjson:log.ndjson:json ndjson:log.ndjson:qjson \
              vcf:calls.vcf:vcf; do
    IFS=: read -r kind file d <<< "$entry"
    if [ -n "$ONLY" ] && ! [[ " $ONLY " == *" $kind "* ]]; then continue; fi
    [ -s "$WORK/big/$file" ] || python3 "$ROOT/bench/pipelines/gen_inputs.py" "$WORK/big" "$BIG_MB" "$kind"
    in="$WORK/big/$file"
    xz -9 -T1 -c "$in" > "$WORK/x.xz"
    bytes=$(stat -c %s "$in"); xzb=$(stat -c %s "$WORK/x.xz")
    modes="--stream"; [ "$kind" = access ] && modes="--stream whole"
    for mode in $modes; do
      opt="$mode"; [ "$mode" = whole ] && opt=""
      read -r rw rc ma mb_ _ < <(pair "exec '$KZ9' compress $d $opt '$in' '$WORK/o.kz9'" "exec xz -9 -T1 -c '$in' > '$WORK/p.xz'")
      "$KZ9" decompress "$WORK/o.kz9" "$WORK/back" >/dev/null 2>&1
      cmp -s "$in" "$WORK/back" || { echo "$kind $d $mode: round trip differs" >&2; exit 1; }
      rm -f "$WORK/back"
      printf '%-8s %-20s %11d %10d %10d | %6s %6s | %6s %6s\n' "$kind" "c $d $mode" "$bytes" "$(stat -c %s "$WORK/o.kz9")" \
        "$xzb" "$(fmt "$rw")" "$(fmt "$rc")" "$(mib "$ma")" "$(mib "$mb_")"
    done
    rm -f "$in"
  done
fi

if [ -n "${WRAPPERS:-}" ]; then
  BIN="$(dirname "$KZ9")"
  W="$WORK/wrap"; mkdir -p "$W"
  python3 "$ROOT/bench/pipelines/gen_inputs.py" "$W" "${WRAP_MB:-14}" table ndjson
  python3 "$ROOT/bench/pipelines/gen_inputs.py" --tree "$W/tree" 200
  # The table as Parquet (typed columns, as the archive infers them), and
  # the CSV the bridge renders of it: the bytes its compress takes.
  "$KZ9" compress qcolumnar "$W/table.csv" "$W/t.kz9" >/dev/null
  "$BIN/kz9_duckdb" "$W/t.kz9" "COPY (SELECT * FROM t) TO '$W/table.parquet' (FORMAT parquet, COMPRESSION zstd)" >/dev/null
  "$BIN/parquet_bridge" to "$W/table.parquet" "$W/pq.kz9" >/dev/null
  "$BIN/parquet_bridge" from "$W/pq.kz9" "$W/rendered.csv" >/dev/null
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$BIN/kz9_cloud" serve --port "$port" "$W/store" >/dev/null 2>&1 &
  cloud=$!
  trap 'kill -INT $cloud 2>/dev/null; wait $cloud 2>/dev/null; rm -rf "$WORK"' EXIT
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  echo
  echo "programs that call the pipeline, against kz9 compress of the same bytes"
  printf '%-10s %12s | %6s %6s\n' program bytes wall "MiB"
  read -r rw _ ma _ < <(pair "exec '$BIN/parquet_bridge' to '$W/table.parquet' '$W/o.kz9'" \
                              "exec '$KZ9' compress qcolumnar --keep-queryable '$W/rendered.csv' '$W/c.kz9'")
  printf '%-10s %12d | %6s %6s\n' parquet "$(stat -c %s "$W/rendered.csv")" "$(fmt "$rw")" "$(mib "$ma")"
  # The service's work happens in the server: only the wall ratio counts.
  read -r rw _ _ _ < <(pair "exec curl -sf -o /dev/null -T '$W/log.ndjson' http://127.0.0.1:$port/kz9/log.ndjson" \
                              "exec '$KZ9' compress auto --optimize query --keep-queryable '$W/log.ndjson' '$W/c.kz9'")
  printf '%-10s %12d | %6s %6s\n' put "$(stat -c %s "$W/log.ndjson")" "$(fmt "$rw")" "-"
  read -r rw _ ma _ < <(pair "exec '$BIN/kz9_doctor' scan '$W/tree'" \
                              "for f in \$(find '$W/tree' -type f); do '$KZ9' compress auto \"\$f\" '$W/c.kz9' || exit 1; done")
  printf '%-10s %12d | %6s %6s\n' scan "$(du -sb "$W/tree" | cut -f1)" "$(fmt "$rw")" "$(mib "$ma")"
fi
