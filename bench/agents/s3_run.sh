#!/usr/bin/env bash
# The S3 agent against its obvious peer, on COUNT generated objects (logs,
# CSV, NDJSON; 1 KB to MAX_MB) in s3rver on loopback:
#  - wall time of `kz9_tier --once` tiering every object against
#    `aws s3 cp` down, `kz9 compress auto` per object with the agent's
#    query-preferring choice and `aws s3 cp` up
#    of the archives (aim: at most 1.3x);
#  - stored bytes of the archives against `xz -9` per object.
# usage: bench/agents/s3_run.sh BUILD_DIR [COUNT (200)] [MAX_MB (50)] [WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(realpath "$1")
COUNT=${2:-200}
MAX_MB=${3:-50}
WORK=${4:-$(mktemp -d "${TMPDIR:-/tmp}/kz9-s3bench-XXXXXX")}
mkdir -p "$WORK"
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
EP=http://127.0.0.1:$PORT
node --openssl-legacy-provider node_modules/s3rver/bin/s3rver.js -d "$WORK/s3" -a 127.0.0.1 -p "$PORT" \
  --silent --configure-bucket agent --configure-bucket peer >"$WORK/s3rver.log" 2>&1 &
S3PID=$!
trap 'kill $S3PID 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do (echo >/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.1; done

python3 bench/agents/gen_objects.py "$WORK/objects" "$COUNT" "$MAX_MB"
bytes=$(du -sb "$WORK/objects" | cut -f1)
echo "objects: $COUNT, $bytes bytes"
aws --endpoint-url "$EP" s3 cp --recursive --only-show-errors "$WORK/objects" s3://agent/
aws --endpoint-url "$EP" s3 cp --recursive --only-show-errors "$WORK/objects" s3://peer/

now() { date +%s.%N; }

# Peer: download, compress each object, upload the archives.
t0=$(now)
aws --endpoint-url "$EP" s3 cp --recursive --only-show-errors s3://peer/ "$WORK/down"
(cd "$WORK/down" && find . -type f | while read -r f; do
  "$BUILD/bin/kz9" compress auto --optimize query --keep-queryable "$f" "$WORK/down/$f.kz9" >/dev/null; done)
mkdir -p "$WORK/up"
(cd "$WORK/down" && find . -name '*.kz9' -exec cp --parents {} "$WORK/up/" \;)
aws --endpoint-url "$EP" s3 cp --recursive --only-show-errors "$WORK/up" s3://peer/
t1=$(now)

# The agent.
"$BUILD/bin/kz9_tier" --bucket agent --endpoint "$EP" --access-key S3RVER --secret-key S3RVER \
  --older-than 0 --include '*' --once >"$WORK/agent.out"
t2=$(now)
tail -n 1 "$WORK/agent.out"

# Stored bytes: the agent's archives against xz -9 of each object.
kz9_bytes=$(aws --endpoint-url "$EP" s3 ls --recursive s3://agent/ | awk '$4 ~ /\.kz9$/ {s += $3} END {print s}')
xz_bytes=$(find "$WORK/objects" -type f -exec sh -c 'xz -9 -T1 -c "$1" | wc -c' _ {} \; | awk '{s += $1} END {print s}')

python3 - "$t0" "$t1" "$t2" "$kz9_bytes" "$xz_bytes" "$bytes" <<'PY'
import sys
t0, t1, t2, k, x, b = map(float, sys.argv[1:])
peer, agent = t1 - t0, t2 - t1
print("time: agent %.1fs, peer (aws cp down + kz9 compress + aws cp up) %.1fs: %.2fx (aim <= 1.3x)" % (agent, peer, agent / peer))
print("stored: kz9 %d bytes, xz -9 %d bytes: %.3fx of xz; ratio to original %.1fx" % (k, x, k / x, b / k))
PY
