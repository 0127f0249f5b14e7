#!/usr/bin/env bash
# Fuzzes the qjson decoder and round trips for a bounded time, each from a
# copy of its saved corpus (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 20), FUZZ_BUILD (default build-fuzz-qjson)
cd "$(dirname "$0")/../../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-qjson} FUZZ_TIMEOUT=20 \
  exec scripts/fuzz.sh qndjson_decode_fuzz:codecs/qndjson/fuzz/corpus/decode \
  qndjson_roundtrip_fuzz:codecs/qndjson/fuzz/corpus/roundtrip
