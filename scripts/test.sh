#!/usr/bin/env bash
# Installs what is missing, builds everything, fuzzes the container
# readers and the HTTP request reader for a short bounded time and runs
# the whole test suite, which also installs the build into a prefix of its
# own and runs the programs from there (tests/install). JOBS limits the
# parallel jobs of the build and the tests (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# Let ccache share results between clones in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Warnings are errors here (KZ9_WERROR), so none creeps in.
# KZ9_DEBUG_INFO=lines keeps only the line tables (-g1): the code is the
# same and a backtrace still names function, file and line, but the build
# takes about a quarter less time. CI sets it (.ci/run): its build is
# thrown away after the run. The default is the full debug information.
case "${KZ9_DEBUG_INFO:-full}" in
  full) debug=-g ;;
  lines) debug=-g1 ;;
  *)
    echo "test.sh: KZ9_DEBUG_INFO is full or lines, not '$KZ9_DEBUG_INFO'" >&2
    exit 2
    ;;
esac
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ9_WERROR="${KZ9_WERROR:-ON}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" \
  >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
# Every fuzz target runs a few seconds from its saved corpus. The fuzz run
# goes first so that the test summary closes the output; its verdict still
# decides the exit status. FUZZ_SECONDS=0 skips it.
# A failure's report is repeated after the test summary.
fuzz_status=0
fuzz_log=$(mktemp "${TMPDIR:-/tmp}/kz9-fuzz-log-XXXXXX")
trap 'rm -f "$fuzz_log"' EXIT  # also when the tests fail
if [ "${FUZZ_SECONDS:-5}" != 0 ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-5} FUZZ_BUILD="$BUILD_DIR-fuzz" FUZZ_JOBS="$JOBS" bash scripts/fuzz.sh --all 2>&1 \
    | tee "$fuzz_log" \
    || fuzz_status=${PIPESTATUS[0]}
fi
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS")
if [ $fuzz_status -ne 0 ]; then
  summary='^== .* failed; the end of its log:'
  if grep -q "$summary" "$fuzz_log"; then
    sed -n "/$summary/,\$p" "$fuzz_log" >&2
  else
    tail -n 40 "$fuzz_log" >&2
  fi
  echo "fuzz run failed (status $fuzz_status)" >&2
  exit $fuzz_status
fi
