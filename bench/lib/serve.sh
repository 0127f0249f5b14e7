# shellcheck shell=bash
# Shell functions shared by the serving benchmarks (source it from a
# run.sh that has already cd'ed to the repository root): a work folder
# removed on exit with the servers started in it, nginx on a free loopback
# port as the peer, waits, and bounded wrk runs of random ranges.
#   source bench/lib/serve.sh
#   bench_workdir NAME [SIGNAL]      WORK, PIDS; on exit: SIGNAL (default TERM) to PIDS, rm WORK
#   bench_start PID                  adds a background server to PIDS
#   free_port                        a free loopback TCP port
#   wait_for_line FILE PATTERN       up to 10 s for a line matching PATTERN in FILE
#   wait_for_url URL                 up to 10 s for URL to answer a one-byte range
#   start_nginx ROOT PROBE WORKERS [DIRECTIVE...]
#                                    nginx serving ROOT (sendfile, no access log) with the
#                                    extra http-level directives; sets NGINX_URL and waits
#                                    until NGINX_URL/PROBE answers
#   wrk_ranges URL OBJECT TOTAL RANGE [CLOSE]
#                                    "req/s MB/s p99ms errors" of one wrk run (THREADS,
#                                    CONNECTIONS, DURATION) of random RANGE-byte ranges of
#                                    OBJECT (TOTAL bytes); CLOSE=1: one request per connection
#   rss_kib PID                      resident memory of a process in KiB
#   ratio A B                        A/B with three decimals

bench_workdir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-$1-bench-XXXXXX")
  BENCH_STOP_SIGNAL=${2:-TERM}
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${PIDS[@]}"; do kill -"$BENCH_STOP_SIGNAL" "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}

bench_start() { PIDS+=("$1"); }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for_line() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
}

wait_for_url() {
  for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "$1" && return 0; sleep 0.1; done
}

start_nginx() {
  local root=$1 probe=$2 workers=$3
  shift 3
  local port user_line="" extra=""
  port=$(free_port)
  [ "$(id -u)" = 0 ] && user_line="user $(id -un);"
  for d in "$@"; do extra+="  $d;"$'\n'; done
  mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
  cat >"$WORK/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes $workers;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
${extra}  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
  bench_start $!
  NGINX_URL="http://127.0.0.1:$port"
  wait_for_url "$NGINX_URL/$probe"
}

wrk_ranges() {
  OBJECT=$2 TOTAL_SIZE=$3 RANGE_SIZE=$4 CLOSE=${5:-0} \
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s bench/lib/ranges.lua "$1" |
    sed -n 's/^RESULT //p'
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

ratio() { python3 -c "print(f'{$1/$2:.3f}')"; }
