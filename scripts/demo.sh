#!/usr/bin/env bash
# The main job end to end: install what is missing, build the kz9 program,
# compress the bundled sshd sample with automatic codec selection,
# decompress it, and prove the round trip byte for byte. JOBS limits the
# parallel build jobs (default: every core).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KZ9_BUILD_DIR:-$ROOT/build}"
SAMPLE="$ROOT/samples/sshd.log"

echo "== installing dependencies (Debian packages, skipped when present)"
bash "$ROOT/scripts/install-deps.sh"

echo "== building kz9 into $BUILD"
# Configured as scripts/test.sh configures it, so that running the tests
# afterwards reuses every object instead of compiling the tree again.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
LOG="$(mktemp "${TMPDIR:-/tmp}/kz9-demo-build.XXXXXX")"
if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ9_WERROR="${KZ9_WERROR:-ON}" &&
       cmake --build "$BUILD" --target kz9_bin -j"${JOBS:-$(nproc)}"; } >"$LOG" 2>&1; then
  tail -n 40 "$LOG" >&2
  echo "build failed (full log: $LOG)" >&2
  exit 1
fi
rm -f "$LOG"
KZ9="$BUILD/bin/kz9"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kz9-demo.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

echo "== kz9 compress auto $(basename "$SAMPLE") -> sample.kz9"
"$KZ9" compress auto "$SAMPLE" "$WORK/sample.kz9"

echo "== kz9 decompress sample.kz9 -> sample.out"
"$KZ9" decompress "$WORK/sample.kz9" "$WORK/sample.out"

echo "== comparing"
in_size=$(stat -c %s "$SAMPLE")
kz_size=$(stat -c %s "$WORK/sample.kz9")
xz_size=$(xz -9 -T1 -c "$SAMPLE" | wc -c)
if cmp -s "$SAMPLE" "$WORK/sample.out"; then
  echo "round trip exact: $in_size bytes in, $kz_size bytes as .kz9 (xz -9: $xz_size), $in_size bytes back"
  echo "sha256 $(sha256sum "$SAMPLE" | cut -c1-16)... matches"
else
  echo "round trip FAILED: decompressed bytes differ from the sample" >&2
  exit 1
fi
