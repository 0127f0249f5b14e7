#!/usr/bin/env bash
# Fuzzes the path-shredding codec's decoder, frame reader and round trips
# for a bounded time, each from a copy of its saved corpus (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 20), FUZZ_BUILD (default build-fuzz-ndjson-shred)
cd "$(dirname "$0")/../../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-ndjson-shred} FUZZ_MAX_LEN=65536 \
  exec scripts/fuzz.sh ndjson_shred_decode_fuzz:codecs/ndjson_shred/fuzz/corpus/decode \
  ndjson_shred_deserialize_fuzz:codecs/ndjson_shred/fuzz/corpus/deserialize \
  ndjson_shred_roundtrip_fuzz:codecs/ndjson_shred/fuzz/corpus/roundtrip
