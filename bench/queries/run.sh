#!/usr/bin/env bash
# Queries under clients that leave, at each service that answers table
# queries: a table of ROWS (300,000) rows `id,name,price` (names of varied
# length, some quoted for a comma; decimal prices) is stored at
#   - kz9_desktop: a queryable archive on disk, POST /api/query by path;
#   - kz9_cloud: uploaded (PUT), then POST /sql;
#   - s3_front: a queryable archive in its folder, POST /kz9/t.csv?select;
#   - lakehouse_gate: its archive under LEAVERS distinct names, none in the
#     cache (each leaving client asks for one to be converted), and a
#     1,000-row table converted beforehand for the normal requests;
# then LEAVERS (100) clients each ask for 100,000 rows (lakehouse_gate: a
# whole table) and reset at once (SO_LINGER 0, close right after sending)
# while NORMAL (200) normal 1,000-row queries run beside them, WORKERS (4)
# at a time. Per service (drive.py says how each figure is taken): peak
# memory (VmHWM, the mark reset after the warm-up query), how long the
# process's CPU stays busy after the last client left, its threads before
# and after, and p50/p99 latency of the normal queries.
#
# usage: bench/queries/run.sh BUILD_DIR   (programs in BUILD_DIR/bin)
#   ROWS, LEAVERS, NORMAL, WORKERS as above; SERVICES (default
#   "desktop cloud s3 lake") picks the services; KZ9_SERVICE_MEMORY_MB is
#   passed on to the services as it is set.
# A bench, never a test: its figures depend on the machine and its load.
set -euo pipefail
BUILD=$(cd "${1:?usage: bench/queries/run.sh BUILD_DIR}" && pwd)
BIN="$BUILD/bin"
HERE=$(cd "$(dirname "$0")" && pwd)
ROWS=${ROWS:-300000}
export LEAVERS=${LEAVERS:-100} NORMAL=${NORMAL:-200} WORKERS=${WORKERS:-4}
SERVICES=${SERVICES:-desktop cloud s3 lake}
declare -A PROGRAM=([desktop]=kz9_desktop [cloud]=kz9_cloud [s3]=s3_front [lake]=lakehouse_gate)
for p in kz9 $(for s in $SERVICES; do echo "${PROGRAM[$s]:-}"; done); do
  [ -x "$BIN/$p" ] || { echo "not built: $BIN/$p" >&2; exit 1; }
done
cd "$HERE/../.."
source bench/lib/serve.sh
bench_workdir queries TERM
ulimit -n 4096 2>/dev/null || true

# Starts "$@" in the background with its output in $WORK/$NAME.out and
# .err; sets SVC_PID, SVC_URL and SVC_PORT from the banner line "... at URL".
start_service() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SVC_PID=$!
  bench_start "$SVC_PID"
  wait_for_line "$WORK/$name.out" " at http"
  SVC_URL=$(grep -o ' at http://[^ ]*' "$WORK/$name.out" | head -1 | cut -c5-)
  [ -n "$SVC_URL" ] || { echo "$name did not start:" >&2; cat "$WORK/$name.err" >&2; exit 1; }
  SVC_PORT=${SVC_URL##*:}
}
stop_service() {  # the interrupt, then (kz9_desktop ends only so) the termination signal
  kill -INT "$SVC_PID" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$SVC_PID" 2>/dev/null || true
  wait "$SVC_PID" 2>/dev/null || true
}
requests() {  # name big_method big_path big_body normal_method normal_path normal_body
  python3 -c 'import json, sys; a = sys.argv[1:]
print(json.dumps({"big": {"method": a[0], "path": a[1], "body": a[2]},
                  "normal": {"method": a[3], "path": a[4], "body": a[5]}}))' "${@:2}" >"$WORK/$1.json"
}
drive() { python3 "$HERE/drive.py" "$1" "$SVC_PID" "$SVC_PORT" "$WORK/$1.json"; }

python3 "$HERE/gen_table.py" "$WORK/t.csv" "$ROWS"
"$BIN/kz9" compress qcolumnar "$WORK/t.csv" "$WORK/t.csv.kz9" --keep-queryable >/dev/null
head -1001 "$WORK/t.csv" >"$WORK/norm.csv"
"$BIN/kz9" compress qcolumnar "$WORK/norm.csv" "$WORK/norm.csv.kz9" --keep-queryable >/dev/null
echo "# $ROWS rows ($(stat -c %s "$WORK/t.csv") B of CSV, $(stat -c %s "$WORK/t.csv.kz9") B archived), $LEAVERS clients" \
  "asking 100,000 rows and resetting, $NORMAL queries of 1,000 rows ($WORKERS at a time); $(nproc) CPUs usable," \
  "KZ9_SERVICE_MEMORY_MB=${KZ9_SERVICE_MEMORY_MB:-unset}; programs of $BUILD"
printf "%-15s %8s %8s %8s %6s %6s %9s %9s %s\n" service peak_MiB rss_MiB busy_s thr_0 thr_1 p50_ms p99_ms ok/asked

for svc in $SERVICES; do
  case $svc in
    desktop)
      mkdir -p "$WORK/desk"
      start_service desktop "$BIN/kz9_desktop" --port 0 --no-browser --outdir "$WORK/desk"
      requests desktop POST /api/query "{\"path\": \"$WORK/t.csv.kz9\", \"limit\": 100000}" \
        POST /api/query "{\"path\": \"$WORK/t.csv.kz9\", \"limit\": 1000}"
      ;;
    cloud)
      start_service cloud "$BIN/kz9_cloud" serve "$WORK/store" --port 0
      curl -sf -o /dev/null -T "$WORK/t.csv" "$SVC_URL/kz9/t.csv" || { echo "PUT t.csv failed" >&2; exit 1; }
      requests cloud POST /sql '{"sql": "SELECT * FROM t.csv WHERE id >= 0 LIMIT 100000"}' \
        POST /sql '{"sql": "SELECT * FROM t.csv WHERE id >= 0 LIMIT 1000"}'
      ;;
    s3)
      mkdir -p "$WORK/s3"
      cp "$WORK/t.csv.kz9" "$WORK/s3/t.csv.kz9"
      start_service s3 "$BIN/s3_front" serve "$WORK/s3" --port 0 --cache "$WORK/s3.cache"
      requests s3 POST '/kz9/t.csv?select' '{"limit": 100000}' POST '/kz9/t.csv?select' '{"limit": 1000}'
      ;;
    lake)
      mkdir -p "$WORK/lake"
      for i in $(seq 0 $((LEAVERS - 1))); do ln "$WORK/t.csv.kz9" "$WORK/lake/l$i.parquet.kz9"; done
      cp "$WORK/norm.csv.kz9" "$WORK/lake/norm.parquet.kz9"
      start_service lake "$BIN/lakehouse_gate" serve "$WORK/lake" --port 0 --cache "$WORK/lake.cache"
      requests lake GET '/l{i}.parquet' '' GET /norm.parquet ''
      ;;
    *) echo "unknown service: $svc" >&2; exit 2 ;;
  esac
  drive "$svc"
  stop_service
done
