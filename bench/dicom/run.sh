#!/usr/bin/env bash
# DICOM codec against xz -9 -T1, zstd -19, dcmtk's JPEG-LS copy (dcmcjpls)
# and a lossless OpenJPEG codestream (opj_compress) on generated files:
# CT-like 12-in-16-bit 512 x 512 slices as explicit LE, implicit LE and
# explicit BE, an 8-frame 256 x 256 series, an 8-bit RGB image, and the
# dcmcjpls / dcmcrle copies of the CT slice. "dicom" runs with the image
# coders off and on; compress runs on two cores (taskset, two workers).
# usage: bench/dicom/run.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
BUILD=${1:?build dir}
WORK=${2:-/tmp/kz9-bench-dicom}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
KZ9=$(realpath "$BUILD/bin/kz9")
mkdir -p "$WORK"
[ -s "$WORK/ct512_rle.dcm" ] || python3 "$SRC/codecs/dicom/testdata/make_fixtures.py" --bench "$WORK"

secs() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
two_cores() { KZ9_ENCODE_WORKERS=2 taskset -c 0,1 "$@"; }

printf '%-16s %10s | %10s %6s | %10s %6s | %10s %6s | %10s\n' file bytes "dicom" "s" "dicom+img" "s" \
  "xz -9 -T1" "s" "zstd -19"
for f in "$WORK"/*.dcm; do
  n=$(basename "$f" .dcm)
  t0=$(secs two_cores "$KZ9" compress dicom "$f" "$WORK/$n.kz9")
  t1=$(secs two_cores env KZ9_DICOM_IMAGE_CODECS=1 "$KZ9" compress dicom "$f" "$WORK/$n.img.kz9")
  tx=$(secs two_cores sh -c "xz -9 -T1 -c '$f' > '$WORK/$n.xz'")
  zstd -19 -q -f -o "$WORK/$n.zst" "$f"
  for k in "$WORK/$n.kz9" "$WORK/$n.img.kz9"; do
    "$KZ9" decompress "$k" "$WORK/back.out" >/dev/null && cmp -s "$WORK/back.out" "$f" || { echo "MISMATCH $k"; exit 1; }
  done
  printf '%-16s %10d | %10d %6.2f | %10d %6.2f | %10d %6.2f | %10d\n' "$n" "$(stat -c %s "$f")" \
    "$(stat -c %s "$WORK/$n.kz9")" "$t0" "$(stat -c %s "$WORK/$n.img.kz9")" "$t1" \
    "$(stat -c %s "$WORK/$n.xz")" "$tx" "$(stat -c %s "$WORK/$n.zst")"
done

# Image peers on the native slice: dcmcjpls (whole DICOM file) and a raw
# lossless J2K codestream of the pixels (from a 16-bit PGM).
python3 - "$WORK/ct512_le.dcm" "$WORK/ct512.pgm" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
pix = data[-512 * 512 * 2:]  # Pixel Data is the last element
be = bytearray(len(pix))
be[0::2], be[1::2] = pix[1::2], pix[0::2]
open(sys.argv[2], "wb").write(b"P5\n512 512\n65535\n" + bytes(be))
PY
opj_compress -i "$WORK/ct512.pgm" -o "$WORK/ct512.j2k" >/dev/null
jls=$(stat -c %s "$WORK/ct512_jls.dcm"); j2k=$(stat -c %s "$WORK/ct512.j2k")
img=$(stat -c %s "$WORK/ct512_le.img.kz9")
best=$(( jls < j2k ? jls : j2k ))
echo "ct512_le image peers: dcmcjpls $jls, opj_compress $j2k; dicom+img $img ($(echo "scale=4; $img / $best" | bc) of the smaller)"
