#!/usr/bin/env bash
# The object service under load, against nginx serving the originals.
#
# Inputs, generated: a CSV table with typed columns (CSV_MB, default 64),
# an application log (LOG_MB, 64) and a binary of random bytes (BIG_MB,
# 256). Each is PUT once into `kz9_cloud serve` (anonymous, loopback); then
# bounded wrk runs of random 4 KiB and 1 MiB ranges on kept-alive
# connections against kz9_cloud and against nginx on the same files:
# req/s, MB/s, p99. Then `aws s3 cp` up (a UP_MB, default 200, CSV; against
# `xz -9 -T1` on the same file) and down (against `curl` from nginx), and
# the service's peak memory (VmHWM) while PEAK_PUTS (8) PUTs of PEAK_MB
# (256) random bytes run at once under the store's encode bound.
#   BUILD (build), DURATION seconds per wrk run (10), THREADS (2),
#   CONNECTIONS (64), SKIP_PEAK=1 to leave the memory run out, PEAK_ONLY=1 to
#   run only it.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
CSV_MB=${CSV_MB:-64}
LOG_MB=${LOG_MB:-64}
BIG_MB=${BIG_MB:-256}
UP_MB=${UP_MB:-200}
PEAK_PUTS=${PEAK_PUTS:-8}
PEAK_MB=${PEAK_MB:-256}
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
cmake --build "$BUILD" -j3 --target kz9_cloud_bin >/dev/null
source bench/lib/gen_log.sh

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-cloud-load-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www" "$WORK/nginx/logs" "$WORK/nginx/tmp"
ratio() { python3 -c "print(f'{$1/$2:.3f}')"; }
secs() { python3 -c "print(f'{$2-$1:.2f}')"; }

# Inputs shaped like real files: a sales table (ids, times, categories,
# prices, quantities, status codes, free-text notes) and a service log.
gen_csv() {  # MB path
  python3 - "$1" "$2" <<'PY'
import random, sys
mb, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(1)
cats = ["books", "games", "garden", "kitchen", "music", "sports", "tools", "toys"]
words = ["late", "gift", "returned", "fragile", "express", "bulk", "", "", ""]
with open(path, "w") as f:
    f.write("id,ts,category,price,qty,status,note\n")
    i, ts, size = 0, 1700000000, 0
    while size < mb << 20:
        i += 1
        ts += rng.randrange(5)
        line = "%d,%d,%s,%d.%02d,%d,%s,%s\n" % (i, ts, rng.choice(cats), rng.randrange(500), rng.randrange(100),
                                             1 + rng.randrange(9), "404" if rng.randrange(10) == 0 else "200",
                                             rng.choice(words))
        f.write(line)
        size += len(line)
PY
}
if [ "${PEAK_ONLY:-0}" != 1 ]; then
gen_csv "$CSV_MB" "$WORK/www/sales.csv"
gen_log "$LOG_MB" "$WORK/www/app.log"
head -c $((BIG_MB * 1024 * 1024)) /dev/urandom >"$WORK/www/big.bin"

KZ9_CLOUD_MAX_PUT_MB=$(( (UP_MB > PEAK_MB ? UP_MB : PEAK_MB) + 64 )) \
  "$BUILD/bin/kz9_cloud" serve "$WORK/store" --port 0 >"$WORK/serve.out" 2>"$WORK/serve.err" &
CLOUD_PID=$!
PIDS+=($CLOUD_PID)
for _ in $(seq 100); do grep -q " at http" "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
CLOUD_URL=$(sed -n 's/^KZ-9 cloud: .* at \(http[^ ]*\) .*/\1/p' "$WORK/serve.out")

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
for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "$NGINX_URL/big.bin" && break; sleep 0.1; done

echo "# kz9_cloud vs nginx, $(nproc) CPUs (shared machine: rates are noisy)"
echo "# PUT once (curl -T): object, MB, stored MB, codec, seconds"
for f in sales.csv app.log big.bin; do
  t0=$(date +%s.%N)
  hdr=$(curl -s -D - -o /dev/null -T "$WORK/www/$f" "$CLOUD_URL/kz9/$f")
  t1=$(date +%s.%N)
  grep -q "^HTTP/1.1 200" <<<"$hdr" || { echo "PUT $f failed: $hdr" >&2; exit 1; }
  stored=$(sed -n 's/^x-kz9-compressed-bytes: \([0-9]*\).*/\1/p' <<<"$hdr")
  codec=$(sed -n 's/^x-kz9-codec: \([a-z0-9]*\).*/\1/p' <<<"$hdr")
  size=$(stat -c %s "$WORK/www/$f")
  printf "%-10s %8.1f %8.1f %-10s %8s\n" "$f" "$(python3 -c "print($size/1e6)")" "$(python3 -c "print($stored/1e6)")" \
    "$codec" "$(secs "$t0" "$t1")"
  # The first read decodes the object; later reads come from the cache.
  cmp <(curl -s "$CLOUD_URL/kz9/$f") "$WORK/www/$f"
done

run() {  # base object total range_size -> "req/s MB/s p99ms errors"
  OBJECT=$2 TOTAL_SIZE=$3 RANGE_SIZE=$4 \
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s bench/s3_front/ranges.lua "$1" |
    sed -n 's/^RESULT //p'
}
echo "# random ranges, wrk -t$THREADS -c$CONNECTIONS ${DURATION}s, keep-alive"
printf "%-10s %-6s %-9s %10s %9s %9s %7s\n" object range server req/s MB/s p99_ms errors
for f in big.bin sales.csv; do
  total=$(stat -c %s "$WORK/www/$f")
  for sz in 4096 1048576; do
    label=$([ "$sz" = 4096 ] && echo 4KiB || echo 1MiB)
    read -r n_rps n_mbs n_p99 n_err <<<"$(run "$NGINX_URL" "/$f" "$total" "$sz")"
    printf "%-10s %-6s %-9s %10s %9s %9s %7s\n" "$f" "$label" nginx "$n_rps" "$n_mbs" "$n_p99" "$n_err"
    read -r c_rps c_mbs c_p99 c_err <<<"$(run "$CLOUD_URL" "/kz9/$f" "$total" "$sz")"
    printf "%-10s %-6s %-9s %10s %9s %9s %7s\n" "$f" "$label" kz9_cloud "$c_rps" "$c_mbs" "$c_p99" "$c_err"
    echo "# $f $label kz9_cloud/nginx: req/s $(ratio "$c_rps" "$n_rps")x, MB/s $(ratio "$c_mbs" "$n_mbs")x"
  done
done

# aws s3 cp up: one PUT (threshold above the size; no read time-out while
# the service compresses and verifies), against xz -9 -T1 on the same file.
gen_csv "$UP_MB" "$WORK/up.csv"
cfg="$WORK/aws_config"
printf '[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n  multipart_threshold = 4GB\n' >"$cfg"
awsc() {
  AWS_CONFIG_FILE=$cfg AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true \
    /usr/bin/aws --no-sign-request --cli-read-timeout 0 --endpoint-url "$CLOUD_URL" "$@" >/dev/null
}
t0=$(date +%s.%N)
awsc s3 cp "$WORK/up.csv" s3://kz9/up.csv
t1=$(date +%s.%N)
xz -9 -T1 -c "$WORK/up.csv" >"$WORK/up.csv.xz"
t2=$(date +%s.%N)
stored=$(curl -s -I "$CLOUD_URL/kz9/up.csv" | sed -n 's/^x-kz9-compressed-bytes: \([0-9]*\).*/\1/p')
echo "# aws s3 cp up, $(stat -c %s "$WORK/up.csv") B CSV: $(secs "$t0" "$t1") s, stored $stored B;" \
  "xz -9 -T1 $(secs "$t1" "$t2") s, $(stat -c %s "$WORK/up.csv.xz") B"

# aws s3 cp down of the big object against curl from nginx.
t0=$(date +%s.%N)
awsc s3 cp s3://kz9/big.bin "$WORK/aws.copy"
t1=$(date +%s.%N)
curl -s -o "$WORK/curl.copy" "$NGINX_URL/big.bin"
t2=$(date +%s.%N)
cmp "$WORK/aws.copy" "$WORK/www/big.bin"
a_s=$(secs "$t0" "$t1")
c_s=$(secs "$t1" "$t2")
echo "# aws s3 cp down, big.bin: ${a_s} s; curl from nginx ${c_s} s ($(ratio "$c_s" "$a_s")x of curl's rate)"
rm -f "$WORK/aws.copy" "$WORK/curl.copy" "$WORK/up.csv" "$WORK/up.csv.xz"
fi

if [ "${SKIP_PEAK:-0}" != 1 ]; then
  # Peak memory of PEAK_PUTS concurrent uploads of PEAK_MB random bytes.
  # A fresh service, so the mark shows the uploads alone.
  head -c $((PEAK_MB * 1024 * 1024)) /dev/urandom >"$WORK/peak.bin"
  KZ9_CLOUD_MAX_PUT_MB=$((PEAK_MB + 64)) "$BUILD/bin/kz9_cloud" serve "$WORK/peakstore" --port 0 \
    >"$WORK/peak.out" 2>"$WORK/peak.err" &
  CLOUD_PID=$!
  PIDS+=($CLOUD_PID)
  for _ in $(seq 100); do grep -q " at http" "$WORK/peak.out" 2>/dev/null && break; sleep 0.1; done
  CLOUD_URL=$(sed -n 's/^KZ-9 cloud: .* at \(http[^ ]*\) .*/\1/p' "$WORK/peak.out")
  base=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$CLOUD_PID/status")
  t0=$(date +%s.%N)
  pids=()
  for i in $(seq "$PEAK_PUTS"); do
    curl -s -o /dev/null -w "%{http_code}\n" -T "$WORK/peak.bin" "$CLOUD_URL/kz9/peak/$i" >"$WORK/status.$i" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  t1=$(date +%s.%N)
  codes=$(cat "$WORK"/status.* | sort | uniq -c | tr -s ' ' | tr '\n' ' ')
  hwm=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$CLOUD_PID/status")
  echo "# $PEAK_PUTS concurrent PUTs of $PEAK_MB MiB: statuses [$codes], $(secs "$t0" "$t1") s," \
    "service peak RSS $((hwm / 1024)) MiB (before: $((base / 1024)) MiB)"
fi
