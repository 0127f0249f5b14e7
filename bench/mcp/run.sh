#!/usr/bin/env bash
# The MCP server's own cost per tool call: CALLS kz9_info calls through the
# reference MCP client against CALLS direct runs of "kz9 info" on the same
# generated archive, alternating. Prints the medians, the server's added
# time per call (aim: at most 5 ms; the direct runs are started by node,
# whose spawn costs more than the server's), the round trip of a call that
# starts no child, and the server's resident memory early and late in the
# run (it should stay flat); exits 1 when memory grew.
#   BUILD (default build), CALLS (default 100)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" -j3 --target kz9_mcp_bin >/dev/null
BUILD=$(cd "$BUILD" && pwd) exec node bench/mcp/info_calls.mjs
