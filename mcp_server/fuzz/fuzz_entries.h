// Fuzz entry of the MCP server, shared by the libFuzzer target and the
// corpus replay test. It returns normally when every message is answered
// or refused by the protocol's own rules; anything else (an exception that
// escapes, a crash, a hang) is a fault.
#pragma once

#include "core/bytes.h"

namespace mcp_fuzz {

// `data` as the server's standard input: lines of messages read by the
// server loop (with a short line limit), tool calls checked against the
// real declarations and run by stand-ins that start no process; the
// answers are written to /dev/null.
void message_one(base::BytesView data);

}  // namespace mcp_fuzz
