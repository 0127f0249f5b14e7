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

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-lakehouse-bench-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/gen" "$WORK/root" "$WORK/nginx/logs" "$WORK/nginx/tmp" "$WORK/www"
size() { stat -c %s "$1"; }
ratio() { python3 -c "print(f'{$1/$2:.3f}')"; }

"$BUILD/bin/lakehouse_bench_gen" "$WORK/gen" "$ROWS"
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
PIDS+=($GATE_PID)
for _ in $(seq 100); do grep -q " at http" "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
GATE_URL=$(sed -n 's/^KZ-9 cold-tier gateway serving .* at //p' "$WORK/serve.out")
first=$(curl -s -o "$WORK/www/events.parquet" -w '%{time_total}' "$GATE_URL/events.parquet")
again=$(curl -s -o /dev/null -w '%{time_total}' "$GATE_URL/events.parquet")
SERVED=$(size "$WORK/www/events.parquet")
echo "# first request (conversion) ${first} s, cached whole GET ${again} s; served Parquet $SERVED bytes"

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un);"
cat >"$WORK/nginx/nginx.conf" <<CONF
$USER_LINE
daemon off;
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
NGINX_URL="http://127.0.0.1:$NGINX_PORT"
for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "$NGINX_URL/events.parquet" && break; sleep 0.1; done
cmp <(curl -s -r 1000-5095 "$GATE_URL/events.parquet") <(curl -s -r 1000-5095 "$NGINX_URL/events.parquet")

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$GATE_PID/status"; }
run() {  # url range_size -> "req/s MB/s p99ms errors"
  OBJECT=/events.parquet RANGE_SIZE=$2 TOTAL_SIZE=$SERVED \
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s bench/lakehouse/ranges.lua "$1" |
    sed -n 's/^RESULT //p'
}
echo "# cached ranged GETs, wrk -t$THREADS -c$CONNECTIONS ${DURATION}s per run, keep-alive off"
echo "# gateway RSS before the load: $(rss_kib) KiB"
printf "%-8s %-15s %10s %9s %9s %7s %10s\n" range server req/s MB/s p99_ms errors rss_KiB
for sz in 4096 1048576; do
  label=$([ "$sz" = 4096 ] && echo 4KiB || echo 1MiB)
  read -r n_rps n_mbs n_p99 n_err <<<"$(run "$NGINX_URL" "$sz")"
  printf "%-8s %-15s %10s %9s %9s %7s %10s\n" "$label" nginx "$n_rps" "$n_mbs" "$n_p99" "$n_err" -
  read -r g_rps g_mbs g_p99 g_err <<<"$(run "$GATE_URL" "$sz")"
  printf "%-8s %-15s %10s %9s %9s %7s %10s\n" "$label" lakehouse_gate "$g_rps" "$g_mbs" "$g_p99" "$g_err" "$(rss_kib)"
  echo "# $label nginx/gateway req/s: $(ratio "$n_rps" "$g_rps")x"
done
echo "# gateway RSS after the load: $(rss_kib) KiB"
