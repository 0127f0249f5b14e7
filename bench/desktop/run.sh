#!/usr/bin/env bash
# kz9_desktop against its obvious peer, the kz9 program run directly:
#  1. a generated order table (CSV with a header, mixed columns) uploaded
#     to POST /api/compress with curl, against `kz9 compress auto
#     --optimize query` (the endpoint's codec policy) on the same file:
#     wall time and peak RSS of each (the server's VmHWM, started fresh;
#     /usr/bin/time for the direct run). Aim: wall <= 1.1x, RSS <= direct
#     + 64 MiB.
#  2. a non-selective query (every row matches) with limit 1000 on an
#     archive of QUERY_MB of raw table: wall time and the server's peak RSS
#     for the query alone.
#  3. the same query on that archive served by nginx (remote reader):
#     bytes fetched as the desktop reports them against kz9remote's own
#     figures for the same predicate.
#
#   bench/desktop/run.sh    UPLOAD_MB (default 500), QUERY_MB (default 5120; 0 skips 2 and 3),
#                           RUNS alternating runs of part 1 (default 2)
#   KZ9_BIN=dir overrides the program folder (default build/bin)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${KZ9_BIN:-$ROOT/build/bin}"
UPLOAD_MB=${UPLOAD_MB:-500}
QUERY_MB=${QUERY_MB:-5120}
RUNS=${RUNS:-2}
for p in kz9 kz9_desktop kz9remote; do
  [ -x "$BIN/$p" ] || { echo "not built: $BIN/$p" >&2; exit 1; }
done
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kz9-desktop-bench.XXXXXX")"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

gen_table() {  # $1 file, $2 MB (fixed seed): orders with dates, regions, SKUs, prices, free text
  awk -v want="$(($2 * 1048576))" 'BEGIN {
    srand(11); print "order_id,ts,region,sku,qty,price,status,customer,note"
    split("north south east west central", rg, " "); split("paid shipped returned pending", st, " ")
    split("gift wrap|call before delivery|leave at door||fragile, handle with care|", nt, "|")
    n = 0; id = 100000; t = 1704067200
    while (n < want) {
      id += 1 + int(rand() * 3); t += int(rand() * 40)
      note = nt[1 + int(rand() * 6)]; if (index(note, ",")) note = "\"" note "\""
      line = sprintf("%d,%s,%s,SKU-%05d,%d,%.2f,%s,cust%06d,%s", id, strftime("%Y-%m-%dT%H:%M:%SZ", t, 1),
                     rg[1 + int(rand() * 5)], int(rand() * 20000), 1 + int(rand() * 9), rand() * 500,
                     st[1 + int(rand() * 4)], int(rand() * 300000), note)
      print line; n += length(line) + 1
    }
  }' > "$1"
}

# Starts kz9_desktop on a free port; sets DESK_PID and DESK_URL.
start_desktop() {
  "$BIN/kz9_desktop" --port 0 --no-browser --outdir "$WORK/out" >"$WORK/desk.out" 2>"$WORK/desk.err" &
  DESK_PID=$!
  PIDS+=("$DESK_PID")
  for _ in $(seq 200); do grep -q "KZ-9 Desktop at" "$WORK/desk.out" 2>/dev/null && break; sleep 0.05; done
  DESK_URL=$(sed -n 's/^KZ-9 Desktop at \([^ ]*\).*/\1/p' "$WORK/desk.out")
}
stop_desktop() { kill "$DESK_PID"; wait "$DESK_PID" 2>/dev/null || true; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# Resets the peak-RSS mark of a process (Linux clear_refs 5).
reset_hwm() { echo 5 > "/proc/$1/clear_refs"; }

echo "machine: $(nproc) cores, shared with other builds (figures are noisy)"

# --- 1. upload vs direct -------------------------------------------------
csv="$WORK/orders.csv"
gen_table "$csv" "$UPLOAD_MB"
size=$(stat -c %s "$csv")
# Alternating runs on a shared machine; the best wall time of each side counts.
direct_s=""; up_s=""; direct_kib=0; up_kib=0
for run in $(seq "$RUNS"); do
  t0=$(now)
  /usr/bin/time -f "%M" -o "$WORK/direct.time" "$BIN/kz9" compress auto "$csv" "$WORK/direct.kz9" --optimize query >/dev/null
  t1=$(now)
  s1=$(secs "$t0" "$t1"); k1=$(cat "$WORK/direct.time"); direct_out=$(stat -c %s "$WORK/direct.kz9")
  rm -f "$WORK/direct.kz9"
  start_desktop
  idle_kib=$(hwm_kib "$DESK_PID")
  t0=$(now)
  curl -sS --fail-with-body -o "$WORK/up.json" -H "X-Filename: orders.csv" --data-binary "@$csv" "$DESK_URL/api/compress"
  t1=$(now)
  s2=$(secs "$t0" "$t1"); k2=$(hwm_kib "$DESK_PID")
  up_out=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["out_bytes"])' "$WORK/up.json")
  stop_desktop
  rm -f "$WORK/out/orders.csv.kz9"
  echo "run $run: direct ${s1}s ${k1} KiB, upload ${s2}s ${k2} KiB"
  if [ -z "$direct_s" ] || awk -v a="$s1" -v b="$direct_s" 'BEGIN { exit !(a < b) }'; then direct_s=$s1; fi
  if [ -z "$up_s" ] || awk -v a="$s2" -v b="$up_s" 'BEGIN { exit !(a < b) }'; then up_s=$s2; fi
  [ "$k1" -gt "$direct_kib" ] && direct_kib=$k1
  [ "$k2" -gt "$up_kib" ] && up_kib=$k2
done

echo
echo "== upload of a ${UPLOAD_MB} MiB table ($size B): POST /api/compress with curl vs kz9 compress auto --optimize query"
echo "(best wall and highest peak RSS of $RUNS alternating runs each)"
printf "%-34s %9s %12s %14s\n" run wall_s peak_RSS_MiB archive_B
printf "%-34s %9s %12s %14s\n" "kz9 compress (direct)" "$direct_s" "$((direct_kib / 1024))" "$direct_out"
printf "%-34s %9s %12s %14s\n" "kz9_desktop upload (curl)" "$up_s" "$((up_kib / 1024))" "$up_out"
echo "wall ratio desktop/direct: $(ratio "$up_s" "$direct_s")x (aim <= 1.1x);" \
     "RSS over direct: $(((up_kib - direct_kib) / 1024)) MiB (aim <= 64; the idle server holds $((idle_kib / 1024)) MiB)"
rm -f "$csv"
[ "$QUERY_MB" = 0 ] && exit 0

# --- 2. non-selective query on a large archive ----------------------------
big="$WORK/big.csv"
gen_table "$big" "$QUERY_MB"
big_size=$(stat -c %s "$big")
t0=$(now)
"$BIN/kz9" compress qcolumnar "$big" "$WORK/big.kz9" --stream >/dev/null
t1=$(now)
build_s=$(secs "$t0" "$t1")
arch=$(stat -c %s "$WORK/big.kz9")
rm -f "$big"
start_desktop
reset_hwm "$DESK_PID" 2>/dev/null || true
base_kib=$(awk '/^VmRSS/ {print $2}' "/proc/$DESK_PID/status")
body=$(printf '{"path": "%s", "where": {"0": [null, null]}, "limit": 1000}' "$WORK/big.kz9")
t0=$(now)
curl -sS --fail-with-body -o "$WORK/q.json" -H "Content-Type: application/json" --data-binary "$body" "$DESK_URL/api/query"
t1=$(now)
q_s=$(secs "$t0" "$t1"); q_kib=$(hwm_kib "$DESK_PID")
read -r rows matched < <(python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print(j["row_count"], j["stats"]["matched"])' "$WORK/q.json")

echo
echo "== non-selective query, limit 1000, on an archive of $big_size B raw ($arch B; built with --stream in ${build_s}s)"
printf "%-34s %9s %12s %10s %12s\n" run wall_s peak_RSS_MiB rows matched
printf "%-34s %9s %12s %10s %12s\n" "POST /api/query (local)" "$q_s" "$((q_kib / 1024))" "$rows" "$matched"
echo "(server RSS before the query: $((base_kib / 1024)) MiB; the local reader holds the whole archive, $((arch / 1048576)) MiB)"

# --- 3. remote query through nginx ----------------------------------------
mkdir -p "$WORK/www" "$WORK/nginx/logs" "$WORK/nginx/tmp"
ln "$WORK/big.kz9" "$WORK/www/big.kz9" 2>/dev/null || cp "$WORK/big.kz9" "$WORK/www/big.kz9"
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un);"
cat >"$WORK/nginx/nginx.conf" <<CONF
$USER_LINE
daemon off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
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
URL="http://127.0.0.1:$NGINX_PORT/big.kz9"
for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "$URL" && break; sleep 0.1; done

echo
echo "== remote query through nginx ($URL)"
printf "%-34s %9s %14s %10s %12s\n" run wall_s bytes_fetched requests matched
for pred in '{"0": [null, null]}' '{"6": ["=", "returned"]}' '{"0": [200000, 200500]}'; do
  body=$(printf '{"url": "%s", "where": %s, "limit": 1000}' "$URL" "$pred")
  t0=$(now)
  curl -sS --fail-with-body -o "$WORK/r.json" -H "Content-Type: application/json" --data-binary "$body" "$DESK_URL/api/query"
  t1=$(now)
  read -r fetched reqs matched < <(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["stats"]; print(s["http_bytes_fetched"], s["http_requests"], s["matched"])' "$WORK/r.json")
  t2=$(now)
  line=$("$BIN/kz9remote" "$URL" "$pred" | tail -1)
  t3=$(now)
  own=$(echo "$line" | sed -E 's/.* fetched ([0-9,]+) B over ([0-9]+) range-GETs.*/\1 \2/' | tr -d ,)
  printf "%-34s %9s %14s %10s %12s\n" "desktop $pred" "$(secs "$t0" "$t1")" "$fetched" "$reqs" "$matched"
  printf "%-34s %9s %14s %10s %12s\n" "kz9remote $pred" "$(secs "$t2" "$t3")" "${own% *}" "${own#* }" "$(echo "$line" | sed -E 's/^\.\.\. ([0-9]+) matched.*/\1/')"
done
stop_desktop
