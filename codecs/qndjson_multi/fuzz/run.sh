#!/usr/bin/env bash
# Builds the qjson2 fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time. A crash,
# sanitizer report, time-out or memory overrun fails the script and leaves
# the input in the work folder.
#   FUZZ_SECONDS (default 60), FUZZ_BUILD (default build-fuzz-qjson2)
set -euo pipefail
cd "$(dirname "$0")/../../.."
SECONDS_TOTAL=${FUZZ_SECONDS:-60}
BUILD=${FUZZ_BUILD:-build-fuzz-qjson2}
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD" -G Ninja -DKZ9_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD" -j 4 --target qjson2_fuzz
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-qjson2-fuzz-XXXXXX")
mkdir -p "$WORK/corpus"
echo "== fuzzing qjson2 for ${SECONDS_TOTAL}s"
if ! (cd "$WORK" && UBSAN_OPTIONS=print_stacktrace=1 "$(realpath "$OLDPWD/$BUILD")/codecs/qndjson_multi/qjson2_fuzz" \
      -max_total_time="$SECONDS_TOTAL" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
      -max_len=4096 corpus >"$WORK/qjson2.log" 2>&1); then
  tail -n 40 "$WORK/qjson2.log"
  exit 1
fi
tail -n 3 "$WORK/qjson2.log"
rm -rf "$WORK"
