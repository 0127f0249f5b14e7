#!/usr/bin/env bash
# Fuzzes the SSH codec's decoder and round trips for a bounded time, each
# from a copy of its saved corpus (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 20), FUZZ_BUILD (default build-fuzz-sshlog)
cd "$(dirname "$0")/../../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-sshlog} FUZZ_MAX_LEN=65536 \
  exec scripts/fuzz.sh sshlog_decode_fuzz:codecs/sshlog/fuzz/corpus/decode \
  sshlog_roundtrip_fuzz:codecs/sshlog/fuzz/corpus/roundtrip
