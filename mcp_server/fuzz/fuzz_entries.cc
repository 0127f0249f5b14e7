/*
 * Runs one input through a real server loop, with each declared tool's handler replaced by one
 * that returns at once.
 */
#include "mcp_server/fuzz/fuzz_entries.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "mcp_server/server.h"
#include "mcp_server/tools.h"

namespace mcp_fuzz {

void message_one(base::BytesView data) {
  // Opened once and shared by all calls in the process.
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const kz9_mcp::Kz9Tools declarations(kz9_mcp::ToolConfig{});
  std::vector<kz9_mcp::ToolSpec> tools = declarations.specs();
  for (auto& t : tools) {
    t.handler = [](const kz9_mcp::ToolArgs&, const base::CancelToken&) { return kz9_mcp::ToolResult{"done"}; };
  }
  // A small line limit lets short inputs reach the overlong-line path.
  kz9_mcp::ServerOptions options{"kz9", "0"};
  options.progress_interval = std::chrono::milliseconds(1);
  options.max_line = 256;
  kz9_mcp::Server server(options, std::move(tools), null_fd);

  // A memory file takes the whole input before serve starts reading; a full pipe would block.
  int in = ::memfd_create("mcp-fuzz-input", MFD_CLOEXEC);
  if (in < 0) std::abort();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in, data.data() + done, data.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::lseek(in, 0, SEEK_SET);
  server.serve(in);
  ::close(in);
}

}  // namespace mcp_fuzz
