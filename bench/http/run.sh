#!/usr/bin/env bash
# Static range serving: one 64 MiB file held in memory by http_bench_server
# (the HTTP server facility) against nginx serving the same bytes from the
# page cache (sendfile), each loaded on loopback by bounded wrk runs of
# random 4 KiB and 1 MiB ranges. Prints req/s, MB/s and p99 latency of
# both, the ratios, and the facility server's resident memory after each
# run (it should stay flat).
#   BUILD (default build), DURATION seconds per run (default 10),
#   THREADS (default 2), CONNECTIONS (default 64)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
TOTAL=$((64 * 1024 * 1024))
cmake --build "$BUILD" -j3 --target http_bench_server_bin >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-http-bench-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/root" "$WORK/nginx/logs" "$WORK/nginx/tmp"
# Incompressible bytes, like the compressed objects the services serve.
head -c "$TOTAL" /dev/urandom >"$WORK/root/data.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

NGINX_PORT=$(free_port)
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un);"
cat >"$WORK/nginx/nginx.conf" <<CONF
$USER_LINE
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/root; }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)

"$BUILD/bin/http_bench_server" "$WORK/root/data.bin" >"$WORK/server.out" &
SERVER_PID=$!
PIDS+=($SERVER_PID)
for _ in $(seq 100); do grep -q "serving on" "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
OUR_URL=$(sed -n 's/^serving on //p' "$WORK/server.out")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/data.bin" -r 0-0 && break; sleep 0.1; done

# Both must serve the same bytes for a range.
cmp <(curl -s -r 1000-5095 "$OUR_URL/data.bin") <(curl -s -r 1000-5095 "http://127.0.0.1:$NGINX_PORT/data.bin")

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
run() {  # url range_size -> "req/s MB/s p99ms errors"
  RANGE_SIZE=$2 TOTAL_SIZE=$TOTAL wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency \
    -s bench/http/ranges.lua "$1" | sed -n 's/^RESULT //p'
}

echo "# static ranges of a 64 MiB file, wrk -t$THREADS -c$CONNECTIONS ${DURATION}s per run, loopback, $(nproc) CPUs (shared machine: figures are noisy)"
echo "# facility server RSS at start: $(rss_kib) KiB"
printf "%-8s %-8s %12s %10s %9s %7s %12s\n" range server req/s MB/s p99_ms errors rss_KiB
for size in 4096 1048576; do
  label=$([ "$size" = 4096 ] && echo 4KiB || echo 1MiB)
  read -r n_rps n_mbs n_p99 n_err <<<"$(run "http://127.0.0.1:$NGINX_PORT" "$size")"
  printf "%-8s %-8s %12s %10s %9s %7s %12s\n" "$label" nginx "$n_rps" "$n_mbs" "$n_p99" "$n_err" -
  read -r k_rps k_mbs k_p99 k_err <<<"$(run "$OUR_URL" "$size")"
  printf "%-8s %-8s %12s %10s %9s %7s %12s\n" "$label" kz9_http "$k_rps" "$k_mbs" "$k_p99" "$k_err" "$(rss_kib)"
  echo "# $label ratio kz9_http/nginx: req/s $(python3 -c "print(round($k_rps/$n_rps, 2))"), MB/s $(python3 -c "print(round($k_mbs/$n_mbs, 2))")"
done
