#!/usr/bin/env bash
# Uploads beside large ones and uploads whose clients leave, at kz9_cloud
# and the desktop, for one or two builds (before and after a change):
#   - cloud, waiting: BIG (the usable cores, plus one) PUTs of BIG_MB (20)
#     MB of random bytes whose clients wait for their answers, then one
#     1 KB PUT of another client: the seconds it takes;
#   - cloud, leaving: BIG such PUTs whose clients give up LEAVE_AFTER (3) s
#     after they began (their bodies sent whole), then the CPU ticks the
#     service uses in the 5 s after they left, and the seconds a 1 KB PUT
#     then takes;
#   - desktop, leaving: 3 compress uploads of BIG_MB MB whose clients give
#     up after LEAVE_AFTER s, the ticks in the 5 s after, and the seconds a
#     1 KB compress then takes.
# A 1 KB upload waits at most WAIT_MAX (300) s here; a longer wait prints
# as ">WAIT_MAX". Each scenario's service is stopped right after it: work
# left running (the large PUTs) is not waited for.
#
# usage: bench/uploads/run.sh BUILD_DIR [BEFORE_BIN_DIR]
#   programs of "after" in BUILD_DIR/bin; BEFORE_BIN_DIR holds kz9_cloud and
#   kz9_desktop of the build before (its column is left out without it);
#   BIG, BIG_MB, LEAVE_AFTER, WAIT_MAX as above; SCENARIOS (default
#   "cloud_waiting cloud_leaving desktop_leaving") picks the scenarios.
# A bench, never a test: its figures depend on the machine and its load.
set -euo pipefail
AFTER=$(cd "${1:?usage: bench/uploads/run.sh BUILD_DIR [BEFORE_BIN_DIR]}" && pwd)/bin
BEFORE=${2:+$(cd "$2" && pwd)}
BIG=${BIG:-$(($(nproc) + 1))}
BIG_MB=${BIG_MB:-20}
LEAVE_AFTER=${LEAVE_AFTER:-3}
WAIT_MAX=${WAIT_MAX:-300}
SCENARIOS=${SCENARIOS:-cloud_waiting cloud_leaving desktop_leaving}
cd "$(dirname "$0")/../.."
source bench/lib/serve.sh
bench_workdir uploads INT

head -c $((BIG_MB * 1000000)) /dev/urandom >"$WORK/big.bin"
head -c 1024 /dev/urandom >"$WORK/small.bin"

# Starts "$@" with its own TMPDIR and output files; sets SVC_PID, SVC_URL.
start_service() {
  local name=$1
  shift
  mkdir -p "$WORK/$name.tmp"
  TMPDIR="$WORK/$name.tmp" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SVC_PID=$!
  bench_start "$SVC_PID"
  wait_for_line "$WORK/$name.out" " at http"
  SVC_URL=$(grep -o 'http://[0-9.:]*' "$WORK/$name.out" | head -1)
  [ -n "$SVC_URL" ] || { echo "$name did not start:" >&2; cat "$WORK/$name.err" >&2; exit 1; }
}
stop_service() {  # the interrupt, then the termination signal (the desktop ends only so)
  kill -INT "$SVC_PID" 2>/dev/null || true
  for _ in $(seq 30); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$SVC_PID" 2>/dev/null || true
  wait "$SVC_PID" 2>/dev/null || true
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Seconds a command takes, or ">WAIT_MAX" when curl gave up.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  if ! "$@" >/dev/null 2>&1; then echo ">$WAIT_MAX"; return; fi
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}
small_put() { timed curl -sf --max-time "$WAIT_MAX" -T "$WORK/small.bin" "$SVC_URL/kz9/small"; }
small_compress() {
  timed curl -sf --max-time "$WAIT_MAX" -X POST -H 'X-Filename: small.bin' --data-binary @"$WORK/small.bin" \
    "$SVC_URL/api/compress"
}

big_put() { curl -s -o /dev/null --max-time "$2" -T "$WORK/big.bin" "$SVC_URL/kz9/big$1"; }
big_compress() {
  curl -s -o /dev/null --max-time "$2" -X POST -H "X-Filename: big$1.bin" --data-binary @"$WORK/big.bin" \
    "$SVC_URL/api/compress"
}
# COUNT clients of UPLOAD (big_put or big_compress) at once, each giving
# up after MAX_TIME s; their process ids in CLIENTS.
crowd() {  # COUNT MAX_TIME UPLOAD
  CLIENTS=()
  for i in $(seq "$1"); do
    "$3" "$i" "$2" &
    CLIENTS+=($!)
  done
}
# TICKS: the CPU ticks of the service in the 5 s after the crowd's
# clients left (in this shell: they are its children).
ticks_after_crowd() {
  wait "${CLIENTS[@]}" 2>/dev/null || true
  local a b
  a=$(ticks "$SVC_PID")
  sleep 5
  b=$(ticks "$SVC_PID")
  TICKS=$((b - a))
}

cloud_waiting() {  # BIN_DIR
  start_service cloud "$1/kz9_cloud" serve "$WORK/cloud.root" --port 0
  crowd "$BIG" "$WAIT_MAX" big_put
  # Their bodies arrive whole (a few hundred ms on loopback) before the small one is sent.
  sleep 2
  local t
  t=$(small_put)
  kill "${CLIENTS[@]}" 2>/dev/null || true
  wait "${CLIENTS[@]}" 2>/dev/null || true
  stop_service
  rm -rf "$WORK/cloud.root" "$WORK/cloud.tmp"
  echo "$t"
}

cloud_leaving() {  # BIN_DIR
  start_service cloud "$1/kz9_cloud" serve "$WORK/cloud.root" --port 0
  crowd "$BIG" "$LEAVE_AFTER" big_put
  ticks_after_crowd
  local t
  t=$(small_put)
  stop_service
  rm -rf "$WORK/cloud.root" "$WORK/cloud.tmp"
  echo "$TICKS ticks, then $t"
}

desktop_leaving() {  # BIN_DIR
  mkdir -p "$WORK/desk.archives"
  start_service desk "$1/kz9_desktop" --outdir "$WORK/desk.archives" --no-browser --port 0
  crowd 3 "$LEAVE_AFTER" big_compress
  ticks_after_crowd
  local t
  t=$(small_compress)
  stop_service
  rm -rf "$WORK/desk.archives" "$WORK/desk.tmp"
  echo "$TICKS ticks, then $t"
}

echo "a 1 KB upload beside uploads of $BIG_MB MB of random bytes ($BIG at kz9_cloud, 3 at the desktop): seconds; CPU ticks of the service in the 5 s after leavers left"
printf '%-42s | %-22s | %s\n' scenario before after
for s in $SCENARIOS; do
  b="-"
  [ -n "$BEFORE" ] && b=$($s "$BEFORE")
  a=$($s "$AFTER")
  printf '%-42s | %-22s | %s\n' "$s" "$b" "$a"
done
