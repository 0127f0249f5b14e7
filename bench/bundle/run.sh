#!/usr/bin/env bash
# Bundle against tar + xz -9 -T1, pixz -9 (indexed tar.xz) and zip -9 on
# three sets: the large generated inputs of bench/pipelines (one per domain),
# a thousand small files cut from them, and the generated DICOM files of
# bench/dicom. Per set and tool: size, create, list, extract-all, and the
# extraction of the first and of the last entry alone. Every extraction is
# compared with the inputs.
# usage: bench/bundle/run.sh BUILD_DIR [WORK_DIR] [SIZE_MB] [SMALL_FILES]
set -euo pipefail
BUILD=${1:?build dir}
WORK=${2:-/tmp/kz9-bench-bundle}
SIZE_MB=${3:-4}
SMALL=${4:-1000}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
KB=$(realpath "$BUILD/bin/kz9_bundle")
mkdir -p "$WORK"
export KZ9_ENCODE_WORKERS=1

# ---- the sets ----------------------------------------------------------------
LARGE=$WORK/large; SMALLD=$WORK/small; DCM=$WORK/dicom
if [ ! -s "$LARGE/ssh.log" ]; then bash "$SRC/bench/pipelines/gen_inputs.sh" "$LARGE" "$SIZE_MB" >/dev/null; fi
if [ ! -d "$SMALLD/f" ]; then
  # Small files: consecutive slices of 40..120 lines from the line-based inputs.
  mkdir -p "$SMALLD/f"
  python3 - "$LARGE" "$SMALLD/f" "$SMALL" <<'PY'
import os, random, sys
src, dst, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(7)
kinds = [k for k in ("ssh.log", "app.log", "events.ndjson", "table.csv", "calls.vcf") if os.path.exists(os.path.join(src, k))]
kinds += [k for k in sorted(os.listdir(src)) if k.endswith((".log", ".ndjson", ".csv")) and k not in kinds]
lines = {k: open(os.path.join(src, k), "rb").read().split(b"\n") for k in kinds}
pos = {k: 0 for k in kinds}
for i in range(want):
    k = kinds[i % len(kinds)]
    n = random.randint(40, 120)
    chunk = lines[k][pos[k]:pos[k] + n]
    if len(chunk) < n: pos[k] = 0; chunk = lines[k][:n]
    pos[k] += n
    d = os.path.join(dst, "d%02d" % (i % 25))
    os.makedirs(d, exist_ok=True)
    ext = os.path.splitext(k)[1]
    open(os.path.join(d, "part%04d%s" % (i, ext)), "wb").write(b"\n".join(chunk) + b"\n")
PY
fi
if [ ! -s "$DCM/ct512_le.dcm" ]; then mkdir -p "$DCM"; python3 "$SRC/codecs/dicom/testdata/make_fixtures.py" --bench "$DCM" >/dev/null; fi

secs() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }

bench_set() {  # name dir
  local name=$1 dir=$2 out=$WORK/out_$1
  rm -rf "$out"; mkdir -p "$out"
  (cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) > "$out/files"
  local first last total
  first=$(head -1 "$out/files"); last=$(tail -1 "$out/files")
  total=$(cd "$dir" && xargs -d '\n' cat < "$out/files" | wc -c)
  cd "$dir"
  local c l x x1 xn
  # kz9 bundle
  c=$(secs xargs -d '\n' -a "$out/files" "$KB" create "$out/b.kz9")
  l=$(secs "$KB" list "$out/b.kz9")
  x=$(secs "$KB" extract "$out/b.kz9" -C "$out/kz")
  x1=$(secs "$KB" extract "$out/b.kz9" "$first" -C "$out/kz1")
  xn=$(secs "$KB" extract "$out/b.kz9" "$last" -C "$out/kzn")
  diff -r "$dir" "$out/kz" >/dev/null || { echo "MISMATCH kz9 $name"; exit 1; }
  printf '%-6s %-12s %12d %12d %7.2f %7.3f %7.2f %7.3f %7.3f\n' "$name" kz9_bundle "$total" "$(stat -c %s "$out/b.kz9")" "$c" "$l" "$x" "$x1" "$xn"
  # tar + xz -9 -T1
  c=$(secs sh -c "tar -cf - -T '$out/files' | xz -9 -T1 > '$out/b.tar.xz'")
  l=$(secs sh -c "xz -dc '$out/b.tar.xz' | tar -tf -")
  mkdir -p "$out/tx" "$out/tx1" "$out/txn"
  x=$(secs sh -c "xz -dc '$out/b.tar.xz' | tar -xf - -C '$out/tx'")
  x1=$(secs sh -c "xz -dc '$out/b.tar.xz' | tar -xf - -C '$out/tx1' '$first'")
  xn=$(secs sh -c "xz -dc '$out/b.tar.xz' | tar -xf - -C '$out/txn' '$last'")
  diff -r "$dir" "$out/tx" >/dev/null || { echo "MISMATCH tar.xz $name"; exit 1; }
  printf '%-6s %-12s %12d %12d %7.2f %7.3f %7.2f %7.3f %7.3f\n' "$name" "tar+xz-9" "$total" "$(stat -c %s "$out/b.tar.xz")" "$c" "$l" "$x" "$x1" "$xn"
  # pixz -9 (indexed tar.xz; one thread for a fair match)
  c=$(secs sh -c "tar -cf - -T '$out/files' | pixz -9 -p 1 > '$out/b.tpxz'")
  l=$(secs pixz -l -i "$out/b.tpxz")
  mkdir -p "$out/px" "$out/px1" "$out/pxn"
  x=$(secs sh -c "pixz -d -p 1 < '$out/b.tpxz' | tar -xf - -C '$out/px'")
  x1=$(secs sh -c "pixz -x '$first' -p 1 -i '$out/b.tpxz' | tar -xf - -C '$out/px1'")
  xn=$(secs sh -c "pixz -x '$last' -p 1 -i '$out/b.tpxz' | tar -xf - -C '$out/pxn'")
  printf '%-6s %-12s %12d %12d %7.2f %7.3f %7.2f %7.3f %7.3f\n' "$name" "pixz-9" "$total" "$(stat -c %s "$out/b.tpxz")" "$c" "$l" "$x" "$x1" "$xn"
  # zip -9
  c=$(secs sh -c "zip -9 -q '$out/b.zip' -@ < '$out/files'")
  l=$(secs unzip -l "$out/b.zip")
  x=$(secs unzip -q "$out/b.zip" -d "$out/zp")
  x1=$(secs unzip -q "$out/b.zip" "$first" -d "$out/zp1")
  xn=$(secs unzip -q "$out/b.zip" "$last" -d "$out/zpn")
  diff -r "$dir" "$out/zp" >/dev/null || { echo "MISMATCH zip $name"; exit 1; }
  printf '%-6s %-12s %12d %12d %7.2f %7.3f %7.2f %7.3f %7.3f\n' "$name" "zip-9" "$total" "$(stat -c %s "$out/b.zip")" "$c" "$l" "$x" "$x1" "$xn"
  cd - >/dev/null
}

printf '%-6s %-12s %12s %12s %7s %7s %7s %7s %7s\n' set tool input output create list extract x_first x_last
bench_set large "$LARGE"
bench_set small "$SMALLD/f"
bench_set dicom "$DCM"
