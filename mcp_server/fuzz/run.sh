#!/usr/bin/env bash
# Fuzzes the MCP server's message loop for a bounded time from a copy of its
# saved corpus (scripts/fuzz.sh).
#   FUZZ_SECONDS (default 20), FUZZ_BUILD (default build-fuzz-mcp)
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz-mcp} \
  exec scripts/fuzz.sh mcp_message_fuzz:mcp_server/fuzz/corpus/message
