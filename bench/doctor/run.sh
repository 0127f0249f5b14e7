#!/usr/bin/env bash
# Savings-scan benchmark: scans a generated tree with the defaults (sshd and
# application logs, a CSV table, NDJSON, one large log so that sampling
# matters, and .gz files the scan skips) and compares, per file and in
# total, the projected bytes with the real `kz9 compress auto` of the whole
# file and with `xz -9 -T1` of it; then the scan's wall time with
# `xz -9 -T1` of the same samples, and the scan's peak memory when the
# large log grows tenfold.
#
#   bench/doctor/run.sh [BIG_MB] [SMALL_MB]      (defaults 200 and 16)
#   KZ9_BIN=dir overrides the program folder (default build/bin)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIG_MB="${1:-200}"
SMALL_MB="${2:-16}"
BIN="${KZ9_BIN:-$ROOT/build/bin}"
for p in kz9 kz9_doctor; do
  [ -x "$BIN/$p" ] || { echo "$p not built: $BIN/$p" >&2; exit 1; }
done
SAMPLE=$((8 * 1048576))

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kz9-doctor-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# A generic application log of about $2 MB into $1 (fixed seed).
gen_log() {
  awk -v want="$(($2 * 1048576))" -v seed="$3" 'BEGIN {
    srand(seed); split("INFO INFO INFO DEBUG WARN ERROR", lv, " ");
    split("api.orders api.users worker.billing cache.redis db.pool auth.session", comp, " ");
    t = 1700000000; n = 0
    while (n < want) {
      t += rand() * 0.05; c = comp[1 + int(rand() * 6)]; l = lv[1 + int(rand() * 6)]; k = rand()
      if (k < .4) m = sprintf("request id=%08x path=/v1/%s/%d status=%d took=%dms", int(rand()*2^31), c, int(rand()*99999), (rand() < .9) ? 200 : 500, int(rand()*900))
      else if (k < .7) m = sprintf("connection pool size=%d idle=%d waiting=%d", 32, int(rand()*32), int(rand()*5))
      else if (k < .9) m = sprintf("user %d logged in from 10.%d.%d.%d", int(rand()*50000), int(rand()*256), int(rand()*256), int(rand()*256))
      else m = sprintf("retrying job %d after error: timeout after %d ms (attempt %d)", int(rand()*1e6), int(rand()*5000), 1 + int(rand()*4))
      line = sprintf("%s.%03d %-5s [%s] %s", strftime("%Y-%m-%dT%H:%M:%S", int(t), 1), int((t - int(t)) * 1000), l, c, m)
      print line; n += length(line) + 1
    }
  }' > "$1"
}

echo "generating inputs (small files ${SMALL_MB} MB, large log ${BIG_MB} MB) ..."
bash "$ROOT/bench/pipelines/gen_inputs.sh" "$WORK/gen" "$SMALL_MB" >/dev/null
T="$WORK/tree"
mkdir -p "$T/var/log/app" "$T/data" "$T/big"
mv "$WORK/gen/ssh.log" "$T/var/log/auth.log"
mv "$WORK/gen/app.log" "$T/var/log/app/service.log"
mv "$WORK/gen/table.csv" "$T/data/orders.csv"
mv "$WORK/gen/events.ndjson" "$T/data/events.ndjson"
gen_log "$T/var/log/app/api.log" "$SMALL_MB" 7
gen_log "$T/big/huge.log" "$BIG_MB" 3
gzip -c "$T/var/log/auth.log" > "$T/var/log/auth.log.1.gz"
gzip -c "$T/data/orders.csv" > "$T/data/orders.csv.gz"

now() { date +%s.%N; }
peak_kb() { awk '/Maximum resident set size/ { print $NF }' "$1"; }

# The scan with the defaults, timed, with its peak memory.
t0=$(now)
/usr/bin/time -v "$BIN/kz9_doctor" scan "$T" > "$WORK/scan.out" 2> "$WORK/scan.time"
t1=$(now)
scan_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
scan_kb=$(peak_kb "$WORK/scan.time")
cat "$WORK/scan.out"
echo

# Per file: the scan's projection (size / ratio of its row), the real
# compress of the whole file, xz -9 -T1 of it; xz of the file's sample, timed.
printf '%-28s %12s %12s %12s %12s %8s %8s\n' file bytes projected "kz9 auto" "xz -9" "proj/kz9" "kz9/xz"
tot_size=0; tot_proj=0; tot_kz9=0; tot_xz=0; xz_sample_s=0
while read -r rel size ratio; do
  f="$T/$rel"
  proj=$(awk -v s="$size" -v r="$ratio" 'BEGIN { printf "%.0f", (r > 0) ? s / r : s }')
  "$BIN/kz9" compress auto "$f" "$WORK/whole.kz9" >/dev/null
  kz=$(stat -c %s "$WORK/whole.kz9")
  xzb=$(xz -9 -T1 -c "$f" | wc -c)
  # The sample as the scan cuts it: the first 8 MiB, up to the last LF.
  python3 -c '
import sys
with open(sys.argv[1], "rb") as f:
    d = f.read(int(sys.argv[2]))
    longer = f.read(1) != b""
if longer and d.rfind(b"\n") >= 1:
    d = d[: d.rfind(b"\n") + 1]
open(sys.argv[3], "wb").write(d)' "$f" "$SAMPLE" "$WORK/sample.raw"
  s0=$(now); xz -9 -T1 -c "$WORK/sample.raw" > /dev/null; s1=$(now)
  xz_sample_s=$(awk -v t="$xz_sample_s" -v a="$s0" -v b="$s1" 'BEGIN { printf "%.6f", t + b - a }')
  printf '%-28s %12d %12d %12d %12d %8.3f %8.3f\n' "$rel" "$size" "$proj" "$kz" "$xzb" \
    "$(awk -v p="$proj" -v k="$kz" 'BEGIN { print p / k }')" "$(awk -v k="$kz" -v x="$xzb" 'BEGIN { print k / x }')"
  tot_size=$((tot_size + size)); tot_proj=$((tot_proj + proj)); tot_kz9=$((tot_kz9 + kz)); tot_xz=$((tot_xz + xzb))
done < <(awk 'NR > 1 && NF >= 5 && $NF == "measured" || / ties xz / { gsub(",", "", $2); r = $4; sub("x$", "", r); print $1, $2, r }' "$WORK/scan.out")
printf '%-28s %12d %12d %12d %12d %8.3f %8.3f\n' total "$tot_size" "$tot_proj" "$tot_kz9" "$tot_xz" \
  "$(awk -v p="$tot_proj" -v k="$tot_kz9" 'BEGIN { print p / k }')" "$(awk -v k="$tot_kz9" -v x="$tot_xz" 'BEGIN { print k / x }')"
echo
echo "projection error vs real total: $(awk -v p="$tot_proj" -v k="$tot_kz9" 'BEGIN { printf "%+.1f %%", 100 * (p - k) / k }')"
echo "scan wall time ${scan_s}s vs xz -9 -T1 of the same samples ${xz_sample_s}s: $(awk -v a="$scan_s" -v b="$xz_sample_s" 'BEGIN { printf "%.2fx", a / b }')"

# Peak memory when the large log grows tenfold (the rest of the tree stays).
SMALL_BIG=$((BIG_MB / 10)); [ "$SMALL_BIG" -ge 1 ] || SMALL_BIG=1
M="$WORK/mem"; mkdir -p "$M"
gen_log "$M/huge.log" "$SMALL_BIG" 3
/usr/bin/time -v "$BIN/kz9_doctor" scan "$M" > /dev/null 2> "$WORK/mem.time"
/usr/bin/time -v "$BIN/kz9_doctor" scan "$T/big" > /dev/null 2> "$WORK/big.time"
echo "peak memory of the scan: ${SMALL_BIG} MB log $(($(peak_kb "$WORK/mem.time") / 1024)) MiB," \
     "${BIG_MB} MB log $(($(peak_kb "$WORK/big.time") / 1024)) MiB, whole tree $((scan_kb / 1024)) MiB"
