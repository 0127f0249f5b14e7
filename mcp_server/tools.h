// The four tools of the KZ-9 MCP server: compress, info, query and
// integrity, each a run of the kz9 program beside the server (an argument
// vector, no shell) in the system's root directory. The tool arguments come
// from an AI client that a prompt can steer, so every path must lie inside
// one of the allowed roots, every child gets "--" before its own arguments
// and reads nothing but /dev/null, and compress never replaces its input, a
// file that is not a KZ-9 archive, or (without a named output) a file at
// its default output path. Every failure is a result with is_error set: a
// refused argument, a kz9 run that ended with a status other than 0, a
// time-out or a cancel; its text says what failed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/process.h"
#include "mcp_server/server.h"

namespace kz9_mcp {

struct ToolConfig {
  std::string root;                 // working directory of every child
  std::string kz9;                  // the kz9 program (beside the server, else root/kz9)
  std::vector<std::string> roots;   // allowed roots, absolute and resolved
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};  // per child
  size_t output_cap = size_t{16} << 20;  // bytes kept of each child stream
};

// What one run of kz9 gave.
struct RunOutcome {
  std::string text;       // the combined output (combine_output)
  int returncode = 0;     // exit status, or minus the ending signal
  bool timed_out = false;
  bool cancelled = false;
};

// The result text of a child: standard output, then (when standard error
// holds more than white space) a line break and standard error, trimmed of
// white space at both ends; "(exit N, no output)" when nothing is left.
std::string combine_output(const std::string& out, const std::string& err, int returncode);

// The default output of an input path: the extension of its last
// component (a final "." and what follows, not counting leading dots)
// replaced by ".kz9".
std::string default_output_path(const std::string& input_path);

// `path` made absolute against the working directory and resolved through
// symbolic links as far as it exists (the rest is taken as written).
std::string resolve_path(const std::string& path);

// True when the resolved path `resolved` is one of `roots` or lies below one.
bool inside_roots(const std::string& resolved, const std::vector<std::string>& roots);

class Kz9Tools {
 public:
  explicit Kz9Tools(ToolConfig config) : config_(std::move(config)) {}

  // The four tool declarations, in their listed order, bound to this object
  // (which must outlive them).
  std::vector<ToolSpec> specs() const;

  // Runs kz9 with `args`; raises what the process runner raises when the
  // program cannot be started.
  RunOutcome run(const std::vector<std::string>& args, const base::CancelToken* cancel) const;

  ToolResult compress(const std::string& input_path, const std::string& output_path, const std::string& domain,
                      bool queryable, const base::CancelToken* cancel) const;
  // info, sql and integrity: `subcommand`, "--", the archive, then `extra`.
  ToolResult archive_tool(const std::string& subcommand, const std::string& kz9_path,
                          const std::vector<std::string>& extra, const base::CancelToken* cancel) const;

 private:
  ToolResult finish(const RunOutcome& r) const;
  ToolConfig config_;
};

}  // namespace kz9_mcp
