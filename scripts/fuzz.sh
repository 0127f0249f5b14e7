#!/usr/bin/env bash
# Builds libFuzzer targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time, on a copy
# of its saved corpus when one is named. A crash, sanitizer report,
# time-out or memory overrun fails the script; the offending input and the
# log are left in the work folder.
#
#   scripts/fuzz.sh TARGET[:CORPUS_DIR] ...
#   scripts/fuzz.sh --all      every target the build lists (fuzz_targets.txt:
#                              name, corpus folder, longest input), each from
#                              its saved corpus
#
#   FUZZ_SECONDS   seconds per target (default 30)
#   FUZZ_BUILD     build folder (default build-fuzz)
#   FUZZ_TIMEOUT   seconds one input may take (default 10)
#   FUZZ_JOBS      parallel compile jobs, and targets fuzzed at once
#                  (default 4)
#   FUZZ_MAX_LEN   longest input tried, in bytes (default 4096; with --all,
#                  each target's own)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  echo "usage: scripts/fuzz.sh --all | TARGET[:CORPUS_DIR] ..." >&2
  exit 2
fi
SECONDS_PER_TARGET=${FUZZ_SECONDS:-30}
BUILD=${FUZZ_BUILD:-build-fuzz}
TIMEOUT=${FUZZ_TIMEOUT:-10}
MAX_LEN=${FUZZ_MAX_LEN:-4096}
JOBS=${FUZZ_JOBS:-4}
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
# -O1 with line tables only, as fuzzers are usually built: reports still
# name file and line, and the build takes about a quarter less time.
OPT="-O1 -gline-tables-only -DNDEBUG"

cmake -S . -B "$BUILD" -G Ninja -DKZ9_FUZZ=ON -DKZ9_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$OPT" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$OPT" >/dev/null
# One "TARGET:CORPUS_DIR:MAX_LEN" per target (an empty corpus: none).
runs=()
if [ "$1" = "--all" ]; then
  while read -r name corpus max_len; do
    [ -n "$name" ] && runs+=("$name:$corpus:$max_len")
  done <"$BUILD/fuzz_targets.txt"
else
  for arg in "$@"; do
    target=${arg%%:*}
    corpus=""
    [ "$arg" != "$target" ] && corpus=${arg#*:}
    runs+=("$target:$corpus:$MAX_LEN")
  done
fi
targets=()
for run in "${runs[@]}"; do targets+=("${run%%:*}"); done
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kz9-fuzz-XXXXXX")
# One target's run, in the background: its own copy of the corpus, its log
# in the work folder; the fuzzer's status is the job's.
fuzz_one() {
  local target=$1 corpus=$2 max_len=$3 bin
  mkdir -p "$WORK/$target"
  if [ -n "$corpus" ]; then cp "$corpus"/* "$WORK/$target/"; fi
  bin=$(realpath "$(find "$BUILD" -name "$target" -type f | head -n 1)")
  cd "$WORK" && UBSAN_OPTIONS=print_stacktrace=1 "$bin" \
    -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout="$TIMEOUT" \
    -max_len="$max_len" -print_final_stats=1 "$target" >"$WORK/$target.log" 2>&1
}
# Up to JOBS targets run at once, each on its own core for its whole time;
# their reports come in the order of the list.
status=0
failed=()
pids=()
reported=0
report_next() {
  local target=${targets[$reported]} pid=${pids[$reported]}
  reported=$((reported + 1))
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s"
  if ! wait "$pid"; then
    tail -n 60 "$WORK/$target.log" || true
    echo "FAILED: $target (inputs and log in $WORK)"
    failed+=("$target")
    status=1
  else
    grep -E "^(stat::number_of_executed_units|Done)" "$WORK/$target.log" || true
  fi
}
for run in "${runs[@]}"; do
  IFS=: read -r target corpus max_len <<<"$run"
  [ $((${#pids[@]} - reported)) -ge "$JOBS" ] && report_next
  fuzz_one "$target" "$corpus" "$max_len" &
  pids+=($!)
done
while [ "$reported" -lt "${#pids[@]}" ]; do report_next; done
[ "$status" -eq 0 ] && rm -rf "$WORK"
# The verdict of each failed target again, last, where a reader of only the
# end of a long log still sees it.
for target in "${failed[@]}"; do
  echo "== $target failed; the end of its log:"
  # The log without libFuzzer's progress lines.
  grep -v -E "^#[0-9]+[[:space:]]|NEW_FUNC|^[[:space:]]*$" "$WORK/$target.log" | tail -n 45 | cut -c 1-240
done
exit "$status"
