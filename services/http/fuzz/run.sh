#!/usr/bin/env bash
# Fuzzes the HTTP request reader for a bounded time from a copy of its
# saved corpus (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 20), FUZZ_BUILD (default build-fuzz-http)
cd "$(dirname "$0")/../../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-http} FUZZ_MAX_LEN=8192 \
  exec scripts/fuzz.sh http_request_fuzz:services/http/fuzz/corpus/request
