#!/usr/bin/env bash
# Peak memory of one query at each door that answers a capped query, this
# build against a peer build (by default main's, /work/main/build), on two
# archives: the small archive of many rows (ROWS lines of "1,aaaa",
# default 38,300,000: a 123 KB archive) and a real-shaped sales table of
# REAL_MB megabytes (default 200: dates, names, prices, free-text comments,
# empty cells). Doors: kz9 query --limit 3, kz9 sql "SELECT *", kz9 query
# --extract (rows matching one city), s3_front's select {"limit": 1} and
# kz9_cloud's POST /sql "... LIMIT 1". Prints the peak resident memory
# (MiB; /usr/bin/time -v for the commands, VmHWM for the servers, which are
# started fresh for each request) and the wall time of each build, and the
# ratio of the peaks (peer / this build).
#   BUILD (default build), PEER (default /work/main/build), ROWS, REAL_MB, KEEP (a folder to keep the archives in),
#   DOORS (default "limit sql extract s3 cloud": the doors measured), ARCHIVES (default "ones sales")
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(realpath "${BUILD:-build}")
PEER=$(realpath "${PEER:-/work/main/build}")
ROWS=${ROWS:-38300000}
REAL_MB=${REAL_MB:-200}
cmake --build "$BUILD" -j3 --target kz9_bin s3_front_bin kz9_cloud_bin >/dev/null
source bench/lib/serve.sh
bench_workdir memory-peaks INT
DATA=${KEEP:-$WORK}
mkdir -p "$DATA" "$WORK/tmp"
export TMPDIR="$WORK/tmp"

# The archives (made once with this build; both builds read them), and
# the same tables as objects of a kz9_cloud store (PUT once).
mkdir -p "$DATA/store"
put_object() {  # put_object CSV KEY
  local pid url
  rm -f "$WORK/put.out"
  "$BUILD/bin/kz9_cloud" serve "$DATA/store" --port 0 >"$WORK/put.out" 2>&1 &
  pid=$!
  wait_for_line "$WORK/put.out" "http://127.0.0.1:"
  url=$(grep -o 'http://127.0.0.1:[0-9]*' "$WORK/put.out" | head -1)
  curl -s -o /dev/null --max-time 3600 -T "$1" "$url/kz9/$2"
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
}
if [ ! -f "$DATA/ones.kz9" ]; then
  python3 -c "import sys
for _ in range($ROWS // 1000000): sys.stdout.write('1,aaaa\n' * 1000000)
sys.stdout.write('1,aaaa\n' * ($ROWS % 1000000))" >"$WORK/ones.csv"
  "$BUILD/bin/kz9" compress qcolumnar --keep-queryable "$WORK/ones.csv" "$DATA/ones.kz9" >/dev/null
  put_object "$WORK/ones.csv" ones.csv
  rm -f "$WORK/ones.csv"
fi
if [ ! -f "$DATA/sales.kz9" ]; then
  python3 bench/csv/gen_tables.py sales "$WORK/sales.csv" "$REAL_MB"
  "$BUILD/bin/kz9" compress qcolumnar --keep-queryable "$WORK/sales.csv" "$DATA/sales.kz9" >/dev/null
  put_object "$WORK/sales.csv" sales.csv
  rm -f "$WORK/sales.csv"
fi
echo "# ones.kz9: $(stat -c %s "$DATA/ones.kz9") B, $ROWS rows; sales.kz9: $(stat -c %s "$DATA/sales.kz9") B"

# "peak_mib seconds" of a command.
peak_cmd() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/err.txt" || { echo "failed: $* $(tail -1 "$WORK/err.txt")" >&2; echo "- -"; return; }
  t1=$(date +%s.%N)
  echo "$(( $(tail -1 "$WORK/time.txt") / 1024 )) $(python3 -c "print(f'{$t1-$t0:.1f}')")"
}

# "peak_mib seconds" of one request to a server started for it.
# serve_peak BUILD PROGRAM ROOT URL_PATH BODY
serve_peak() {
  local build=$1 program=$2 root=$3 path=$4 body=$5 pid url t0 t1 code
  rm -f "$WORK/serve.out"
  if [ "$program" = s3_front ]; then
    "$build/bin/s3_front" serve "$root" --port 0 --cache "$WORK/s3cache" >"$WORK/serve.out" 2>&1 &
  else
    "$build/bin/kz9_cloud" serve "$root" --port 0 >"$WORK/serve.out" 2>&1 &
  fi
  pid=$!
  wait_for_line "$WORK/serve.out" "http://127.0.0.1:"
  url=$(grep -o 'http://127.0.0.1:[0-9]*' "$WORK/serve.out" | head -1)
  t0=$(date +%s.%N)
  code=$(curl -s -o "$WORK/answer.json" -w '%{http_code}' -X POST --max-time 3600 "$url$path" -d "$body")
  t1=$(date +%s.%N)
  local hwm
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
  [ "$code" = 200 ] || { echo "failed: $program $path -> $code $(head -c 200 "$WORK/answer.json")" >&2; echo "- -"; return; }
  echo "$((hwm / 1024)) $(python3 -c "print(f'{$t1-$t0:.1f}')")"
}

# s3_front serves the archives as they are (copies: it serves no link
# that leads out of its root).
mkdir -p "$WORK/s3root"
cp "$DATA/ones.kz9" "$WORK/s3root/ones.csv.kz9"
cp "$DATA/sales.kz9" "$WORK/s3root/sales.csv.kz9"

printf '%-44s %10s %8s %10s %8s %8s\n' "archive / door" "peer MiB" "peer s" "this MiB" "this s" "peer/this"
row() {
  local name=$1 a b
  shift
  a=$("$@" "$PEER"); b=$("$@" "$BUILD")
  read -r pm ps <<<"$a"; read -r tm ts <<<"$b"
  local r="-"
  [ "$pm" != - ] && [ "$tm" != - ] && r=$(ratio "$pm" "$tm")
  printf '%-44s %10s %8s %10s %8s %8s\n' "$name" "$pm" "$ps" "$tm" "$ts" "$r"
}
q_limit() { peak_cmd "$2/bin/kz9" query "$DATA/$1.kz9" --limit 3; }
q_sql() { peak_cmd "$2/bin/kz9" sql "$DATA/$1.kz9" "SELECT *"; }
q_extract() { rm -f "$WORK/x.kz9"; peak_cmd "$2/bin/kz9" query "$DATA/$1.kz9" $3 --extract "$WORK/x.kz9"; }
q_s3() { serve_peak "$2" s3_front "$WORK/s3root" "/kz9/$1.csv?select" '{"limit": 1}'; }
q_cloud() { serve_peak "$2" kz9_cloud "$DATA/store" /sql "{\"sql\": \"SELECT * FROM $1.csv LIMIT 1\"}"; }
DOORS=" ${DOORS:-limit sql extract s3 cloud} "
want() { [[ $DOORS == *" $1 "* ]]; }
for a in ${ARCHIVES:-ones sales}; do
  if want limit; then row "$a: kz9 query --limit 3" q_limit "$a"; fi
  if want sql; then row "$a: kz9 sql 'SELECT *'" q_sql "$a"; fi
  if [ "$a" = sales ]; then
    ex() { q_extract sales "$1" "--eq city:Oslo"; }
  else
    ex() { q_extract ones "$1" "--where c0:1:1 --select c1"; }
  fi
  if want extract; then row "$a: kz9 query --extract" ex; fi
  if want s3; then row "$a: s3_front select limit 1" q_s3 "$a"; fi
  if want cloud; then row "$a: kz9_cloud /sql LIMIT 1" q_cloud "$a"; fi
done
