#!/usr/bin/env bash
# Reads from every HTTP service against nginx on the same bytes, side by
# side in one run: small GETs (a 6-byte object), random 64 KiB ranges of a
# LOG_MB (default 64) MiB application log, and whole GETs of a 1 MiB log
# from kz9_cloud, s3_front and lakehouse_gate, and GETs of the desktop's
# page from kz9_desktop; each a bounded wrk run on CONNECTIONS (200)
# kept-alive connections (lakehouse_gate answers HTTP/1.0 and closes
# after each response), then one whole GET of the large log by curl.
# nginx, s3_front and lakehouse_gate serve the files (s3_front from its
# memory cache, lakehouse_gate as plain files from its cache: both decode
# archives only of tables, as Parquet); kz9_cloud serves the objects PUT
# into it, stored compressed. Each object is read once first, so the
# runs measure kz9_cloud's reads of objects its decode cache holds. Every
# wrk run ends by dropping its connections mid-answer: each service must
# still answer afterwards, which the run checks.
# Then the first reads of 100-byte ranges of a table of BIG_ROWS
# (10,000,000) rows of "1,aaaa", an archive of a few tens of KB copied
# into the store by hand, which the service decodes into its cache file
# piece by piece. The reads are served by a fresh start of the service
# (the PUTs were another's), so its peak resident memory is the reads'.
# Prints req/s, MB/s, p50 and p99 of each run and each service's ratio to
# nginx (and kz9_cloud/s3_front).
#   BUILD (build), DURATION seconds per wrk run (10), THREADS (2),
#   CONNECTIONS (200), LOG_MB (64), BIG_ROWS (10000000)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-200}
LOG_MB=${LOG_MB:-64}
BIG_ROWS=${BIG_ROWS:-10000000}
cmake --build "$BUILD" -j3 --target kz9_cloud_bin s3_front_bin lakehouse_gate_bin kz9_desktop_bin kz9_bin >/dev/null
source bench/lib/serve.sh
source bench/lib/gen_log.sh

bench_workdir cloudread INT
mkdir -p "$WORK/www"
printf 'hello\n' >"$WORK/www/six.txt"
# An application log shaped like a real service's.
gen_log "$LOG_MB" "$WORK/www/app.log"
head -c $((1 << 20)) "$WORK/www/app.log" >"$WORK/www/mid.log"
OBJECTS="six.txt app.log mid.log"
python3 -c "import sys; sys.stdout.write('1,aaaa\n' * $BIG_ROWS)" >"$WORK/big.csv"
"$BUILD/bin/kz9" compress qcolumnar --keep-queryable "$WORK/big.csv" "$WORK/big.kz9" >/dev/null

start_cloud() {  # name: a service over the store; CLOUD_PID, and CLOUD_URL its bucket's URL
  "$BUILD/bin/kz9_cloud" serve "$WORK/store" --port 0 >"$WORK/$1.out" 2>"$WORK/$1.err" &
  CLOUD_PID=$!
  bench_start $CLOUD_PID
  wait_for_line "$WORK/$1.out" " at http"
  CLOUD_URL=$(sed -n 's/^KZ-9 cloud: .* at \(http[^ ]*\) .*/\1/p' "$WORK/$1.out")/kz9
}
start_cloud writer
for f in $OBJECTS; do
  code=$(curl -s -o /dev/null -w "%{http_code}" -T "$WORK/www/$f" "$CLOUD_URL/$f")
  [ "$code" = 200 ] || { echo "PUT $f answered $code" >&2; exit 1; }
done
kill -INT "$CLOUD_PID"
wait "$CLOUD_PID" 2>/dev/null || true
cp "$WORK/big.kz9" "$WORK/store/big.csv.kz9"
start_cloud reader

"$BUILD/bin/s3_front" serve "$WORK/www" --port 0 --cache "$WORK/cache" >"$WORK/gate.out" 2>"$WORK/gate.err" &
GATE_PID=$!
bench_start $GATE_PID
wait_for_line "$WORK/gate.out" " at http"
GATE_URL=$(sed -n 's/^KZ-9 S3 gateway: .* at \(http[^ ]*\) .*/\1/p' "$WORK/gate.out")/kz9
"$BUILD/bin/lakehouse_gate" serve "$WORK/www" --port 0 --cache "$WORK/lakecache" >"$WORK/lake.out" 2>"$WORK/lake.err" &
LAKE_PID=$!
bench_start $LAKE_PID
wait_for_line "$WORK/lake.out" " at http"
LAKE_URL=$(sed -n 's/^KZ-9 cold-tier gateway serving .* at //p' "$WORK/lake.out")
mkdir -p "$WORK/home"
HOME="$WORK/home" "$BUILD/bin/kz9_desktop" --port 0 --no-browser --outdir "$WORK/home/out" >"$WORK/desk.out" 2>"$WORK/desk.err" &
DESK_PID=$!
# The desktop takes no interrupt from a script (it runs in the background
# with SIGINT ignored): it is ended by TERM.
trap 'kill "$DESK_PID" 2>/dev/null || true; wait "$DESK_PID" 2>/dev/null || true; bench_cleanup' EXIT
wait_for_line "$WORK/desk.out" " at http"
DESK_URL=$(sed -n 's/^KZ-9 Desktop at \(http[^ ]*\) .*/\1/p' "$WORK/desk.out")
curl -s "$DESK_URL/" >"$WORK/www/page.html"  # the page's bytes, for nginx to serve too
start_nginx "$WORK/www" six.txt 2 "keepalive_requests 10000000"

for f in $OBJECTS; do
  # One read each warms the caches, and all serve the same bytes.
  cmp <(curl -s "$CLOUD_URL/$f") "$WORK/www/$f"
  cmp <(curl -s "$GATE_URL/$f") "$WORK/www/$f"
  cmp <(curl -s "$LAKE_URL/$f") "$WORK/www/$f"
  cmp <(curl -s "$NGINX_URL/$f") "$WORK/www/$f"
done
cmp <(curl -s "$NGINX_URL/page.html") "$WORK/www/page.html"
LOG_TOTAL=$(stat -c %s "$WORK/www/app.log")

# One wrk run of a kind of read against an object's URL:
# "req/s MB/s p50ms p99ms errors".
run() {  # kind url
  local base=${2%"${2#http://*/}"} path
  base=${base%/}
  path=${2#"$base"}
  if [ "$1" = range64k ]; then
    read -r rps mbs p99 err <<<"$(wrk_ranges "$base" "$path" "$LOG_TOTAL" 65536)"
    echo "$rps $mbs - $p99 $err"
  else
    OBJECT=$path wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s bench/kz9_cloud/whole.lua "$base" |
      sed -n 's/^RESULT //p'
  fi
}

echo "# reads from every service against nginx on the same bytes, $(nproc) CPUs (shared machine: rates are noisy)"
echo "# wrk -t$THREADS -c$CONNECTIONS ${DURATION}s per run, kept-alive; each object read once before"
printf "%-22s %-14s %10s %9s %8s %8s %7s\n" read server req/s MB/s p50_ms p99_ms errors
declare -A RPS
for row in "small:six.txt" "range64k:app.log" "whole1m:mid.log" "page:page.html"; do
  kind=${row%%:*} obj=${row#*:}
  servers="nginx s3_front kz9_cloud lakehouse_gate"
  [ "$kind" = page ] && servers="nginx kz9_desktop"
  ratios=""
  for server in $servers; do
    case $server in
      nginx) url="$NGINX_URL/$obj" ;;
      s3_front) url="$GATE_URL/$obj" ;;
      kz9_cloud) url="$CLOUD_URL/$obj" ;;
      lakehouse_gate) url="$LAKE_URL/$obj" ;;
      kz9_desktop) url="$DESK_URL/" ;;
    esac
    read -r rps mbs p50 p99 err <<<"$(run "$kind" "$url")"
    RPS[$kind.$server]=$rps
    printf "%-22s %-14s %10s %9s %8s %8s %7s\n" "$kind ($obj)" "$server" "$rps" "$mbs" "$p50" "$p99" "$err"
    [ "$server" = nginx ] || ratios+=" $server/nginx $(ratio "$rps" "${RPS[$kind.nginx]}")x"
  done
  [ "$kind" = page ] || ratios+=" kz9_cloud/s3_front $(ratio "${RPS[$kind.kz9_cloud]}" "${RPS[$kind.s3_front]}")x"
  echo "# $kind req/s:$ratios"
done

# Each wrk run ended by dropping its connections mid-answer: every
# service still runs and answers.
alive() {  # name pid url
  if kill -0 "$2" 2>/dev/null && [ "$(curl -s -o /dev/null -w '%{http_code}' "$3")" = 200 ]; then
    echo "# $1: alive and answering after the runs"
  else
    echo "# $1: NOT ANSWERING after the runs" >&2
    exit 1
  fi
}
alive kz9_cloud "$CLOUD_PID" "$CLOUD_URL/six.txt"
alive s3_front "$GATE_PID" "$GATE_URL/six.txt"
alive lakehouse_gate "$LAKE_PID" "$LAKE_URL/six.txt"
alive kz9_desktop "$DESK_PID" "$DESK_URL/api/mode"

# One whole GET of the large log from each.
secs_of() { curl -s -o /dev/null -w "%{time_total}" "$1"; }
n_s=$(secs_of "$NGINX_URL/app.log")
g_s=$(secs_of "$GATE_URL/app.log")
c_s=$(secs_of "$CLOUD_URL/app.log")
echo "# whole GET of app.log ($LOG_TOTAL B): nginx ${n_s} s, s3_front ${g_s} s, kz9_cloud ${c_s} s" \
  "(kz9_cloud/s3_front rate $(ratio "$g_s" "$c_s")x)"

# Ranges of the large table: the first read decodes it piece by piece into
# the service's cache file, never whole in memory; the next is served
# from that file.
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
t0=$(date +%s.%N)
cmp <(curl -s -r 0-99 "$CLOUD_URL/big.csv") <(head -c 100 "$WORK/big.csv")
t1=$(date +%s.%N)
cmp <(curl -s -r 1000000-1000099 "$CLOUD_URL/big.csv") <(dd if="$WORK/big.csv" bs=100 skip=10000 count=1 status=none)
t2=$(date +%s.%N)
echo "# 100-byte ranges of big.csv ($(stat -c %s "$WORK/big.csv") B, a $(stat -c %s "$WORK/big.kz9") B archive):" \
  "first $(elapsed "$t0" "$t1") s, next $(elapsed "$t1" "$t2") s"
hwm=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$CLOUD_PID/status")
echo "# kz9_cloud serving these reads: peak resident memory $((hwm / 1024)) MiB;" \
  "standard error $(wc -c <"$WORK/reader.err") bytes"
