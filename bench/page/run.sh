#!/usr/bin/env bash
# Page builder benchmark on generated order tables (CSV with a header) of
# the given sizes: the archive against `zstd -19` of the CSV, the page
# against archive + decoder, the build time against `kz9 compress
# qcolumnar` with the zstd profile (the work the builder adds is the
# header-less copy, the open test, the digest and the Base64 page), the
# decoder's size, and in headless chromium the open time (Base64, digest,
# decoder start) and one full-text search over every block against
# `zstd -d` of the same CSV.
#
#   bench/page/run.sh [MB ...]          (default 10 100)
#   KZ9_BIN=dir overrides the program folder (default build/bin)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${KZ9_BIN:-$ROOT/build/bin}"
SIZES=("$@")
[ ${#SIZES[@]} -eq 0 ] && SIZES=(10 100)
for p in kz9 kz9_page demo/wasm/kz9_block.wasm; do
  [ -e "$BIN/$p" ] || { echo "not built: $BIN/$p" >&2; exit 1; }
done
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kz9-page-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

gen_table() {  # $1 file, $2 MB (fixed seed)
  awk -v want="$(($2 * 1048576))" 'BEGIN {
    srand(7); print "order_id,day,region,sku,qty,price,status,customer"
    split("north south east west central", rg, " "); split("paid shipped returned pending", st, " ")
    n = 0; id = 100000
    while (n < want) {
      id += 1 + int(rand() * 3)
      line = sprintf("%d,2024-%02d-%02d,%s,SKU-%05d,%d,%.2f,%s,cust%06d", id, 1 + int(rand() * 12), 1 + int(rand() * 28),
                     rg[1 + int(rand() * 5)], int(rand() * 20000), 1 + int(rand() * 9), rand() * 500, st[1 + int(rand() * 4)],
                     int(rand() * 300000))
      print line; n += length(line) + 1
    }
  }' > "$1"
}

wasm=$(stat -c %s "$BIN/demo/wasm/kz9_block.wasm")
js=$(stat -c %s "$BIN/demo/wasm/kz9_block.js")
echo "machine: $(nproc) cores, shared with other builds (figures are noisy)"
echo "decoder: kz9_block.wasm $wasm B + loader $js B"
for mb in "${SIZES[@]}"; do
  csv="$WORK/orders_$mb.csv"
  gen_table "$csv" "$mb"
  size=$(stat -c %s "$csv")
  t0=$(now); zstd -q -19 -T1 -f "$csv" -o "$csv.zst"; t1=$(now)
  z19=$(stat -c %s "$csv.zst")
  t2=$(now); zstd -q -d -f "$csv.zst" -o "$WORK/d.csv"; t3=$(now)
  zstd_d=$(secs "$t2" "$t3")
  t4=$(now); "$BIN/kz9" compress qcolumnar "$csv" "$WORK/c.kz9" --backend zstd --block-backend zstd --keep-queryable >/dev/null; t5=$(now)
  t6=$(now); line=$("$BIN/kz9_page" "$csv" "$WORK/p.html"); t7=$(now)
  page=$(stat -c %s "$WORK/p.html")
  archive=$(echo "$line" | sed -E 's/.*\(archive ([0-9,]+) B.*/\1/' | tr -d ,)
  comp=$(secs "$t4" "$t5"); build=$(secs "$t6" "$t7")
  echo "== ${mb} MB table ($size B)"
  echo "  archive $archive B; zstd -19 $z19 B; archive / zstd-19 = $(ratio "$archive" "$z19")"
  echo "  page $page B; page / (archive + decoder) = $(ratio "$page" $((archive + wasm + js)))"
  echo "  build ${build} s; kz9 compress qcolumnar (zstd profile) ${comp} s; build / compress = $(ratio "$build" "$comp")"
  KZ9_PAGE="$WORK/p.html" node "$ROOT/bench/page/browser.mjs" "$zstd_d"
done
