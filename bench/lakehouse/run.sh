#!/usr/bin/env bash
# Cold-tier gateway: one generated event table (ROWS rows, default 5M) as
# DuckDB Parquet with snappy and with zstd-19; the archive that `tier`
# makes of the snappy file against both; the first request (conversion)
# time; cached ranged GETs loaded by bounded wrk runs (one request per
# connection) against nginx serving the same bytes; and the gateway's RSS
# while concurrent ranges of one object are served (it should stay flat).
#   BUILD (default build), ROWS (5000000), DURATION seconds per wrk run
#   (10), THREADS (2), CONNECTIONS (32)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
ROWS=${ROWS:-5000000}
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-32}
cmake --build "$BUILD" -j3 --target lakehouse_bench_gen_bin lakehouse_gate_bin >/dev/null
source bench/lib/serve.sh

bench_workdir lakehouse INT
mkdir -p "$WORK/gen" "$WORK/root" "$WORK/www"
size() { stat -c %s "$1"; }

"$BUILD/bench/lakehouse_bench_gen" "$WORK/gen" "$ROWS"
SNAPPY=$(size "$WORK/gen/snappy.parquet")
ZSTD=$(size "$WORK/gen/zstd19.parquet")
cp "$WORK/gen/snappy.parquet" "$WORK/root/events.parquet"
t0=$(date +%s.%N)
"$BUILD/bin/lakehouse_gate" tier "$WORK/root" >"$WORK/tier.out"
t1=$(date +%s.%N)
ARCHIVE=$(size "$WORK/root/events.parquet.kz9")
SIDECAR=$(size "$WORK/root/events.parquet.kz9.schema.json")

echo "# lakehouse_gate, $ROWS rows, $(nproc) CPUs (shared machine: times and rates are noisy)"
printf "%-28s %14s %10s\n" file bytes vs_snappy
printf "%-28s %14s %10s\n" "parquet snappy" "$SNAPPY" 1.000
printf "%-28s %14s %10s\n" "parquet zstd-19" "$ZSTD" "$(ratio "$ZSTD" "$SNAPPY")"
printf "%-28s %14s %10s\n" "kz9 archive (+sidecar $SIDECAR)" "$ARCHIVE" "$(ratio "$ARCHIVE" "$SNAPPY")"
echo "# archive / zstd-19: $(ratio "$ARCHIVE" "$ZSTD"); tier time $(python3 -c "print(f'{$t1-$t0:.1f}')") s"

"$BUILD/bin/lakehouse_gate" serve "$WORK/root" --port 0 --cache "$WORK/cache" >"$WORK/serve.out" 2>"$WORK/serve.err" &
GATE_PID=$!
bench_start $GATE_PID
wait_for_line "$WORK/serve.out" " at http"
GATE_URL=$(sed -n 's/^KZ-9 cold-tier gateway serving .* at //p' "$WORK/serve.out")
first=$(curl -s -o "$WORK/www/events.parquet" -w '%{time_total}' "$GATE_URL/events.parquet")
again=$(curl -s -o /dev/null -w '%{time_total}' "$GATE_URL/events.parquet")
SERVED=$(size "$WORK/www/events.parquet")
echo "# first request (conversion) ${first} s, cached whole GET ${again} s; served Parquet $SERVED bytes"

start_nginx "$WORK/www" events.parquet 2 "keepalive_timeout 0"
cmp <(curl -s -r 1000-5095 "$GATE_URL/events.parquet") <(curl -s -r 1000-5095 "$NGINX_URL/events.parquet")

run() { wrk_ranges "$1" /events.parquet "$SERVED" "$2" 1; }  # url range_size -> "req/s MB/s p99ms errors"
echo "# cached ranged GETs, wrk -t$THREADS -c$CONNECTIONS ${DURATION}s per run, keep-alive off"
echo "# gateway RSS before the load: $(rss_kib $GATE_PID) KiB"
printf "%-8s %-15s %10s %9s %9s %7s %10s\n" range server req/s MB/s p99_ms errors rss_KiB
for sz in 4096 1048576; do
  label=$([ "$sz" = 4096 ] && echo 4KiB || echo 1MiB)
  read -r n_rps n_mbs n_p99 n_err <<<"$(run "$NGINX_URL" "$sz")"
  printf "%-8s %-15s %10s %9s %9s %7s %10s\n" "$label" nginx "$n_rps" "$n_mbs" "$n_p99" "$n_err" -
  read -r g_rps g_mbs g_p99 g_err <<<"$(run "$GATE_URL" "$sz")"
  printf "%-8s %-15s %10s %9s %9s %7s %10s\n" "$label" lakehouse_gate "$g_rps" "$g_mbs" "$g_p99" "$g_err" "$(rss_kib $GATE_PID)"
  echo "# $label nginx/gateway req/s: $(ratio "$n_rps" "$g_rps")x"
done
echo "# gateway RSS after the load: $(rss_kib $GATE_PID) KiB"
