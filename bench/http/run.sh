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
source bench/lib/serve.sh

bench_workdir http
mkdir -p "$WORK/root"
# Incompressible bytes, like the compressed objects the services serve.
head -c "$TOTAL" /dev/urandom >"$WORK/root/data.bin"

start_nginx "$WORK/root" data.bin auto "tcp_nopush on" "keepalive_requests 10000000"

"$BUILD/bench/http_bench_server" "$WORK/root/data.bin" >"$WORK/server.out" &
SERVER_PID=$!
bench_start $SERVER_PID
wait_for_line "$WORK/server.out" "serving on"
OUR_URL=$(sed -n 's/^serving on //p' "$WORK/server.out")

# Both must serve the same bytes for a range.
cmp <(curl -s -r 1000-5095 "$OUR_URL/data.bin") <(curl -s -r 1000-5095 "$NGINX_URL/data.bin")

run() { wrk_ranges "$1" /data.bin "$TOTAL" "$2"; }  # url range_size -> "req/s MB/s p99ms errors"

echo "# static ranges of a 64 MiB file, wrk -t$THREADS -c$CONNECTIONS ${DURATION}s per run, loopback, $(nproc) CPUs (shared machine: figures are noisy)"
echo "# facility server RSS at start: $(rss_kib $SERVER_PID) KiB"
printf "%-8s %-8s %12s %10s %9s %7s %12s\n" range server req/s MB/s p99_ms errors rss_KiB
for size in 4096 1048576; do
  label=$([ "$size" = 4096 ] && echo 4KiB || echo 1MiB)
  read -r n_rps n_mbs n_p99 n_err <<<"$(run "$NGINX_URL" "$size")"
  printf "%-8s %-8s %12s %10s %9s %7s %12s\n" "$label" nginx "$n_rps" "$n_mbs" "$n_p99" "$n_err" -
  read -r k_rps k_mbs k_p99 k_err <<<"$(run "$OUR_URL" "$size")"
  printf "%-8s %-8s %12s %10s %9s %7s %12s\n" "$label" kz9_http "$k_rps" "$k_mbs" "$k_p99" "$k_err" "$(rss_kib $SERVER_PID)"
  echo "# $label ratio kz9_http/nginx: req/s $(python3 -c "print(round($k_rps/$n_rps, 2))"), MB/s $(python3 -c "print(round($k_mbs/$n_mbs, 2))")"
done
