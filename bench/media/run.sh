#!/usr/bin/env bash
# Media container benchmark: `kz9 media build` against ffmpeg writing the
# same frames as PNG files (the same PNG work), on 120 frames of ffmpeg's
# testsrc at 1280x720 as an ffv1 .mkv and as a .y4m; container size
# against the PNGs and the ffv1 file; peak memory against the packets;
# then the index queries on a 100,000-frame container.
# usage: bench/media/run.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
BUILD=${1:?build dir}
WORK=${2:-/tmp/kz9-bench-media}
mkdir -p "$WORK"
KZ9="$BUILD/bin/kz9"
[ -s "$WORK/src.mkv" ] || ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=30 -frames:v 120 -c:v ffv1 -pix_fmt bgr0 "$WORK/src.mkv"
[ -s "$WORK/src.y4m" ] || ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=30 -frames:v 120 -pix_fmt yuv420p "$WORK/src.y4m"

# wall seconds and peak resident kilobytes of a command
measure() {
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >/dev/null
  cat "$WORK/time.txt"
}

for src in src.mkv src.y4m; do
  echo "=== $src ($(stat -c %s "$WORK/$src") bytes)"
  rm -rf "$WORK/png" && mkdir -p "$WORK/png"
  if [ "$src" = src.y4m ]; then
    # the container keeps the luma plane of a Y4M source: ffmpeg writes grey PNGs
    read -r ft fm < <(measure ffmpeg -v error -y -i "$WORK/$src" -vf extractplanes=y -c:v png -f image2 "$WORK/png/%04d.png")
  else
    read -r ft fm < <(measure ffmpeg -v error -y -i "$WORK/$src" -pix_fmt rgb24 -c:v png -f image2 "$WORK/png/%04d.png")
  fi
  read -r kt km < <(measure "$KZ9" media build "$WORK/$src" "$WORK/out.kz9")
  KZ9_ENCODE_WORKERS=1 "$KZ9" media build "$WORK/$src" "$WORK/serial.kz9" >/dev/null
  cmp -s "$WORK/out.kz9" "$WORK/serial.kz9" && same=identical || same=DIFFERENT
  png_total=$(du -cb "$WORK"/png/*.png | tail -1 | cut -f1)
  kz=$(stat -c %s "$WORK/out.kz9")
  payload=$((kz - 49 - 181 * 120))
  echo "build wall: kz9 ${kt}s, ffmpeg -c:v png ${ft}s, ratio $(echo "scale=2; $kt / $ft" | bc)"
  echo "parallel packets against a serial run: $same"
  echo "size: container $kz, PNGs $png_total (ratio $(echo "scale=3; $kz / $png_total" | bc)), ffv1 $(stat -c %s "$WORK/src.mkv")"
  echo "peak memory: kz9 ${km} KB, packets $((payload / 1024)) KB (ffmpeg ${fm} KB)"
done

echo "=== queries on 100,000 frames"
"$BUILD/bench/media_query_bench" "$WORK"
