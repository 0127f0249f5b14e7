#!/usr/bin/env bash
# Runs the JSON forms benchmark, then times python3's json.dumps (default
# form) and json.loads on the same document as a second peer.
#   RECORDS (default 200000), BUILD_DIR (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" -j3 --target kz9_json_forms_bench_bin >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$BUILD/bench/kz9_json_forms_bench" "${RECORDS:-200000}" "$tmp/doc.json"
python3 - "$tmp/doc.json" <<'PY'
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
def best(f):
    b = 1e30
    for _ in range(3):
        t = time.perf_counter(); f(); b = min(b, time.perf_counter() - t)
    return b
doc = json.loads(text)
mib = len(text.encode()) / 2**20
d = best(lambda: json.dumps(doc)); print("%-28s %8.3f s %9.1f MiB/s" % ("python3 json.dumps", d, mib / d))
l = best(lambda: json.loads(text)); print("%-28s %8.3f s %9.1f MiB/s" % ("python3 json.loads", l, mib / l))
PY
