#!/usr/bin/env bash
# Fuzzes the jsondoc and embed codecs for a bounded time (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 30), FUZZ_BUILD (default build-fuzz-codecs)
cd "$(dirname "$0")/../../.."
FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-codecs} exec scripts/fuzz.sh jsondoc_fuzz:codecs/jsondoc/fuzz/corpus embed_fuzz:codecs/embed/fuzz/corpus
