#!/usr/bin/env bash
# Builds the container fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time on a copy of
# its saved corpus. Any crash, leak, sanitizer report, time-out or RSS
# overrun fails the script; the offending input is left in the work folder.
#
#   FUZZ_SECONDS   seconds per target (default 20)
#   FUZZ_BUILD     build folder (default build-fuzz)
#   FUZZ_MERGE=1   merge inputs that add coverage back into the saved corpus
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
BUILD=${FUZZ_BUILD:-build-fuzz}
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

cmake -S . -B "$BUILD" -G Ninja -DKZ9_FUZZ=ON -DKZ9_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target kz9_decompress_fuzz kz9_unpack_fuzz

FUZZERS=$(realpath "$BUILD")/container
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-fuzz-XXXXXX")
status=0
for target in decompress unpack; do
  mkdir -p "$WORK/$target"
  cp container/fuzz/corpus/$target/* "$WORK/$target/"
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s"
  if ! (cd "$WORK" && UBSAN_OPTIONS=print_stacktrace=1 "$FUZZERS/kz9_${target}_fuzz" \
        -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
        -max_len=65536 -print_final_stats=1 "$target" >"$WORK/$target.log" 2>&1); then
    tail -n 60 "$WORK/$target.log"
    echo "fuzz target $target failed; inputs and log kept in $WORK"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$WORK/$target.log" || true
    if [ "${FUZZ_MERGE:-0}" = 1 ]; then
      "$FUZZERS/kz9_${target}_fuzz" -merge=1 -max_len=4096 "container/fuzz/corpus/$target" "$WORK/$target" \
        >>"$WORK/$target.log" 2>&1
    fi
  fi
done
[ $status -eq 0 ] && rm -rf "$WORK"
exit $status
