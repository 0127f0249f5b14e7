#!/usr/bin/env bash
# Page block decoder benchmark: a generated CSV shaped like an export
# (id, timestamp, city, amount, status, note) compressed with the page's
# profile (zstd streams and blocks), then every block decoded natively
# (system libzstd) and in the WebAssembly module under node; prints both
# throughputs, their ratio, the module's size, and zstd -d on the whole
# CSV compressed at level 3 as a second reference. Usage: run.sh [MB]
set -euo pipefail
cd "$(dirname "$0")/../.."
MB=${1:-50}
BIN=${BIN:-build/bin}
BENCH=${BENCH:-build/bench}
work=$(mktemp -d /tmp/page_block_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
python3 - "$work/table.csv" "$MB" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
cities = ["Lisbon", "Oslo", "Austin", "Kyoto", "Lagos", "Lima", "Perth", "Quito"]
status = ["paid", "open", "refunded", "void"]
with open(path, "w") as f:
    f.write("id,ts,city,amount,status,note\n")
    i, size = 0, 0
    while size < mb * 1_000_000:
        line = f"{i},{1700000000 + i * 7 + rnd.randrange(5)},{rnd.choice(cities)},{rnd.randrange(100, 99999) / 100},{rnd.choice(status)},order {rnd.randrange(10**6)} ok\n"
        f.write(line)
        size += len(line)
        i += 1
PY
"$BIN/kz9" compress qcolumnar "$work/table.csv" "$work/table.kz9" --backend zstd --block-backend zstd \
  --keep-queryable >/dev/null
native=$("$BENCH/page_block_bench" "$work/table.kz9")
wasm=$(node bench/page_block/wasm_bench.mjs "$BIN/demo/wasm" "$work/table.kz9")
zstd -q -3 -o "$work/table.csv.zst" "$work/table.csv"
t0=$(date +%s.%N); zstd -q -d -c "$work/table.csv.zst" >/dev/null; t1=$(date +%s.%N)
echo "input: $(stat -c %s "$work/table.csv") bytes; archive: $(stat -c %s "$work/table.kz9") bytes"
echo "native decoder: $native"
echo "wasm decoder:   $wasm"
python3 - "$native" "$wasm" "$(stat -c %s "$work/table.csv")" "$t0" "$t1" <<'PY'
import json, sys
n, w = json.loads(sys.argv[1]), json.loads(sys.argv[2])
size, t0, t1 = int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
print(f"zstd -d (whole file, level 3): {size / (t1 - t0) / 1e6:.1f} MB/s")
print(f"wasm / native block decoding: {w['mb_per_s'] / n['mb_per_s']:.2f}")
print(f"wasm / zstd -d: {w['mb_per_s'] / (size / (t1 - t0) / 1e6):.2f}")
PY
echo "kz9_block.wasm: $(stat -c %s "$BIN/demo/wasm/kz9_block.wasm") bytes"
