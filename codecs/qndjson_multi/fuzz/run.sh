#!/usr/bin/env bash
# Fuzzes the qjson2 codec for a bounded time (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 60), FUZZ_BUILD (default build-fuzz-qjson2)
cd "$(dirname "$0")/../../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-60} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-qjson2} exec scripts/fuzz.sh qjson2_fuzz:codecs/qndjson_multi/fuzz/corpus
