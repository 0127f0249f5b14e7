#!/usr/bin/env bash
# Builds the jsondoc and embed fuzz targets with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for a bounded
# time. A crash, sanitizer report, time-out or memory overrun fails the
# script and leaves the input in the work folder.
#   FUZZ_SECONDS (default 30), FUZZ_BUILD (default build-fuzz-codecs)
set -euo pipefail
cd "$(dirname "$0")/../../.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-30}
BUILD=${FUZZ_BUILD:-build-fuzz-codecs}
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD" -G Ninja -DKZ9_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD" -j 4 --target jsondoc_fuzz embed_fuzz
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-codec-fuzz-XXXXXX")
status=0
for target in jsondoc embed; do
  mkdir -p "$WORK/$target"
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s"
  if ! (cd "$WORK" && UBSAN_OPTIONS=print_stacktrace=1 "$(realpath "$OLDPWD/$BUILD")/codecs/$target/${target}_fuzz" \
        -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
        -max_len=4096 "$target" >"$WORK/$target.log" 2>&1); then
    tail -n 40 "$WORK/$target.log"
    status=1
  else
    tail -n 3 "$WORK/$target.log"
  fi
done
[ $status -eq 0 ] && rm -rf "$WORK"
exit $status
