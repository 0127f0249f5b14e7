// libFuzzer target: the MCP server loop on arbitrary standard input.
#include <cstddef>
#include <cstdint>

#include "mcp_server/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mcp_fuzz::message_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
