#!/usr/bin/env bash
# The S3 agent's bucket ledger at scale: one `kz9_tier --once` scan tiering
# COUNT small generated objects (logs, CSV, NDJSON, 1 KB to 4 KB) in
# s3rver on loopback, for each agent program given. Reports objects per
# second of the scan and ledger bytes per object: the body bytes of every
# request and answer on the ledger object and its parts, counted by a
# pass-through in front of s3rver (bench/agents/ledger_proxy.py), whose cost
# both programs share.
# usage: bench/agents/s3_ledger.sh BUILD_DIR [COUNTS ("1000 5000")] [OLD_KZ9_TIER] [WORK_DIR]
#   OLD_KZ9_TIER: an earlier kz9_tier program to measure beside BUILD_DIR's
#   (one that read and rewrote the whole ledger object per object).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(realpath "$1")
COUNTS=${2:-"1000 5000"}
OLD=${3:-}
WORK=${4:-$(mktemp -d "${TMPDIR:-/tmp}/kz9-s3ledger-XXXXXX")}
mkdir -p "$WORK"
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
export TMPDIR="$WORK"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
node --openssl-legacy-provider node_modules/s3rver/bin/s3rver.js -d "$WORK/s3" -a 127.0.0.1 -p "$PORT" \
  --silent >"$WORK/s3rver.log" 2>&1 &
S3PID=$!
PROXY=""
trap 'kill $S3PID ${PROXY:-} 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do (echo >/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.1; done

programs=("new:$BUILD/bin/kz9_tier")
[ -n "$OLD" ] && programs+=("old:$(realpath "$OLD")")

printf '%-5s %7s %10s %12s %22s\n' agent objects seconds "objects/s" "ledger bytes/object"
for count in $COUNTS; do
  rm -rf "$WORK/objects"
  python3 bench/agents/gen_objects.py "$WORK/objects" "$count" 0.004
  for entry in "${programs[@]}"; do
    name=${entry%%:*} prog=${entry#*:}
    bucket="$name-$count"
    aws --endpoint-url "http://127.0.0.1:$PORT" s3 mb "s3://$bucket" >/dev/null
    aws --endpoint-url "http://127.0.0.1:$PORT" s3 cp --recursive --only-show-errors "$WORK/objects" "s3://$bucket/"
    python3 bench/agents/ledger_proxy.py "$PORT" "$WORK/count" >"$WORK/proxy.port" &
    PROXY=$!
    for _ in $(seq 1 100); do [ -s "$WORK/proxy.port" ] && break; sleep 0.1; done
    t0=$(date +%s.%N)
    "$prog" --bucket "$bucket" --endpoint "http://127.0.0.1:$(head -n1 "$WORK/proxy.port")" --access-key S3RVER \
      --secret-key S3RVER --older-than 0 --include '*' --once >"$WORK/$bucket.out"
    t1=$(date +%s.%N)
    kill -TERM "$PROXY"; wait "$PROXY" || true; PROXY=""
    read -r _requests bytes <"$WORK/count"
    python3 -c 'import sys; n, t0, t1, b = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]); print("%-5s %7d %10.1f %12.1f %22.0f" % (sys.argv[1], n, t1 - t0, n / (t1 - t0), b / n))' \
      "$name" "$count" "$t0" "$t1" "$bytes"
  done
done
