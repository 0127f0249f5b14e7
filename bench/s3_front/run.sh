#!/usr/bin/env bash
# S3 read gateway against nginx on one folder: a BIG_MB (default 1024) and
# a 64 MiB object of random bytes. Bounded wrk runs of random 4 KiB and
# 1 MiB ranges on kept-alive connections (req/s, MB/s, p99) against
# s3_front (anonymous) and nginx serving the same files; then a whole copy
# of the big object by `aws s3 cp` from the gateway against `curl` from
# nginx.
#   BUILD (default build), BIG_MB (1024), DURATION seconds per wrk run (10),
#   THREADS (2), CONNECTIONS (64)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
BIG_MB=${BIG_MB:-1024}
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
cmake --build "$BUILD" -j3 --target s3_front_bin >/dev/null
source bench/lib/serve.sh

bench_workdir s3front INT
mkdir -p "$WORK/www"
head -c $((BIG_MB * 1024 * 1024)) /dev/urandom >"$WORK/www/big.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$WORK/www/mid.bin"
BIG=$(stat -c %s "$WORK/www/big.bin")
MID=$(stat -c %s "$WORK/www/mid.bin")

"$BUILD/bin/s3_front" serve "$WORK/www" --port 0 --cache "$WORK/cache" --max-cache-mb $((BIG_MB + 256)) \
  >"$WORK/serve.out" 2>"$WORK/serve.err" &
bench_start $!
wait_for_line "$WORK/serve.out" " at http"
GATE_URL=$(sed -n 's/^KZ-9 S3 gateway: .* at \(http[^ ]*\) .*/\1/p' "$WORK/serve.out")

start_nginx "$WORK/www" big.bin 2
# Warm both (the gateway copies each object into its disk cache once) and check bytes.
curl -s -o /dev/null "$GATE_URL/kz9/big.bin"
curl -s -o /dev/null "$GATE_URL/kz9/mid.bin"
cmp <(curl -s -r 1000-5095 "$GATE_URL/kz9/big.bin") <(curl -s -r 1000-5095 "$NGINX_URL/big.bin")

run() { wrk_ranges "$@"; }  # base object total range_size -> "req/s MB/s p99ms errors"
echo "# s3_front vs nginx, $(nproc) CPUs (shared machine: rates are noisy); wrk -t$THREADS -c$CONNECTIONS ${DURATION}s, keep-alive"
printf "%-8s %-8s %-9s %10s %9s %9s %7s\n" object range server req/s MB/s p99_ms errors
for obj in big mid; do
  total=$([ "$obj" = big ] && echo "$BIG" || echo "$MID")
  for sz in 4096 1048576; do
    label=$([ "$sz" = 4096 ] && echo 4KiB || echo 1MiB)
    read -r n_rps n_mbs n_p99 n_err <<<"$(run "$NGINX_URL" "/$obj.bin" "$total" "$sz")"
    printf "%-8s %-8s %-9s %10s %9s %9s %7s\n" "$obj" "$label" nginx "$n_rps" "$n_mbs" "$n_p99" "$n_err"
    read -r g_rps g_mbs g_p99 g_err <<<"$(run "$GATE_URL" "/kz9/$obj.bin" "$total" "$sz")"
    printf "%-8s %-8s %-9s %10s %9s %9s %7s\n" "$obj" "$label" s3_front "$g_rps" "$g_mbs" "$g_p99" "$g_err"
    echo "# $obj $label s3_front/nginx: req/s $(ratio "$g_rps" "$n_rps")x, MB/s $(ratio "$g_mbs" "$n_mbs")x"
  done
done

# Whole copy of the big object: aws s3 cp (ranged, parallel) against curl.
cfg="$WORK/aws_config"
printf '[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n' >"$cfg"
t0=$(date +%s.%N)
AWS_CONFIG_FILE=$cfg AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true \
  /usr/bin/aws --no-sign-request --endpoint-url "$GATE_URL" s3 cp s3://kz9/big.bin "$WORK/aws.copy" >/dev/null
t1=$(date +%s.%N)
curl -s -o "$WORK/curl.copy" "$NGINX_URL/big.bin"
t2=$(date +%s.%N)
cmp "$WORK/aws.copy" "$WORK/www/big.bin"
aws_s=$(python3 -c "print(f'{$t1-$t0:.2f}')")
curl_s=$(python3 -c "print(f'{$t2-$t1:.2f}')")
echo "# big object copy: aws s3 cp from s3_front ${aws_s} s, curl from nginx ${curl_s} s ($(ratio "$curl_s" "$aws_s")x of curl's rate)"
