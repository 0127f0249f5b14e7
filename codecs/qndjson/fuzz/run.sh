#!/usr/bin/env bash
# Builds the qjson fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time on a copy of
# its saved corpus. A crash, sanitizer report, time-out or RSS overrun fails
# the script; the offending input is left in the work folder.
#
#   FUZZ_SECONDS   seconds per target (default 20)
#   FUZZ_BUILD     build folder (default build-fuzz-qjson)
set -euo pipefail
cd "$(dirname "$0")/../../.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
BUILD=${FUZZ_BUILD:-build-fuzz-qjson}
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

cmake -S . -B "$BUILD" -G Ninja -DKZ9_FUZZ=ON -DKZ9_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD" -j4 --target qndjson_decode_fuzz qndjson_roundtrip_fuzz

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qjson-fuzz-XXXXXX")
status=0
for target in decode roundtrip; do
  mkdir -p "$WORK/$target"
  cp codecs/qndjson/fuzz/corpus/$target/* "$WORK/$target/"
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s"
  bin=$(find "$BUILD" -name "qndjson_${target}_fuzz" -type f | head -n 1)
  if ! (cd "$WORK" && UBSAN_OPTIONS=print_stacktrace=1 "$OLDPWD/$bin" \
        -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=20 \
        -max_len=4096 -print_final_stats=1 "$target" >"$WORK/$target.log" 2>&1); then
    tail -n 60 "$WORK/$target.log"
    echo "FAILED: $target (inputs and log in $WORK)"
    status=1
  else
    grep -E "^(stat::number_of_executed_units|Done)" "$WORK/$target.log" || true
  fi
done
[ "$status" -eq 0 ] && rm -rf "$WORK"
exit "$status"
