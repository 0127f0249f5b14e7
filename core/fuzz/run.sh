#!/usr/bin/env bash
# Fuzzes the JSON reader and the text forms for a bounded time, each from a
# copy of its saved corpus (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 20), FUZZ_BUILD (default build-fuzz-core)
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-core} FUZZ_MAX_LEN=4096 \
  exec scripts/fuzz.sh core_json_fuzz:core/fuzz/corpus/json core_text_fuzz:core/fuzz/corpus/text
