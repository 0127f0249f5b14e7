#!/usr/bin/env bash
# Fuzzes the SQL subset compiler and the schema sidecar reader for a
# bounded time, each from a copy of its saved corpus (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 20), FUZZ_BUILD (default build-fuzz-bridges)
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-bridges} FUZZ_MAX_LEN=4096 \
  exec scripts/fuzz.sh bridges_compile_sql_fuzz:bridges/fuzz/corpus/compile_sql \
  bridges_load_schema_fuzz:bridges/fuzz/corpus/load_schema
