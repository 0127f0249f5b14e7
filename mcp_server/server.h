// The MCP server facility: newline-delimited JSON-RPC 2.0 over a pair of
// descriptors, typed tool registration, and the methods a tool server
// answers (initialize, ping, tools/list, tools/call, the initialized and
// cancelled notifications). Neither Debian nor npm ships an MCP library for
// C++, so the protocol is ours; JSON itself is nlohmann's.
//
// Threads: `serve` reads messages on the calling thread and answers
// everything but tools/call at once; tool calls run one at a time, in the
// order they came, on a worker thread of their own, so that ping and
// cancellation are answered while a tool runs. Every message written is
// one line, written whole under a lock; nothing else goes to the output.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"

namespace kz9_mcp {

using ordered_json = nlohmann::ordered_json;

// One declared tool parameter: a text or a boolean, with a default unless
// it is required.
struct ToolParam {
  enum class Type { kString, kBoolean };
  std::string name;
  Type type = Type::kString;
  std::optional<ordered_json> default_value;  // none: the parameter is required
};

// The arguments of one call, checked against the declaration and completed
// with the defaults.
class ToolArgs {
 public:
  explicit ToolArgs(std::map<std::string, ordered_json> values) : values_(std::move(values)) {}
  // REQUIRES: `name` is a declared text parameter.
  const std::string& text(const std::string& name) const { return values_.at(name).get_ref<const std::string&>(); }
  // REQUIRES: `name` is a declared boolean parameter.
  bool flag(const std::string& name) const { return values_.at(name).get<bool>(); }

 private:
  std::map<std::string, ordered_json> values_;  // every declared parameter
};

// What a tool hands back: a text, marked as an error for a failed call.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

// A tool's work. It should stop soon after `cancel` triggers; what it then
// returns is dropped (a cancelled request gets no answer).
using ToolHandler = std::function<ToolResult(const ToolArgs& args, const base::CancelToken& cancel)>;

struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<ToolParam> params;  // in the order the schema lists them
  ToolHandler handler;
};

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

struct ServerOptions {
  std::string name;     // serverInfo.name
  std::string version;  // serverInfo.version
  // Time between two progress notifications of a call that asked for them
  // (the first goes out when the call starts).
  std::chrono::milliseconds progress_interval{std::chrono::seconds(2)};
  // Longest message line read; a longer one is answered as a parse error
  // and skipped up to its line break.
  size_t max_line = size_t{16} << 20;
  // Longest tool result text, counted as written in JSON; a longer one is
  // cut with a note. The reference client drops the connection on a
  // message over 10 MiB.
  size_t max_result = size_t{8} << 20;
};

// `text` cut at a character boundary so that it takes at most `limit`
// bytes as a JSON string, then followed by a note that says so; unchanged
// when it fits.
std::string fit_result_text(std::string text, size_t limit);

// The protocol versions this server speaks, newest first.
const std::vector<std::string>& protocol_versions();

class Server {
 public:
  // Answers go to `out_fd`, which must stay open while the server lives.
  Server(ServerOptions options, std::vector<ToolSpec> tools, int out_fd);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads messages from `in_fd` until end of input, or until an answer
  // could not be written, answers them, then waits for the tool calls
  // already accepted and returns.
  void serve(int in_fd);

  // The errno of the first answer that could not be written to `out_fd`
  // (the client gone, a full device); 0 while every answer went out.
  int write_error() const;

  // Handles one message line as `serve` would. Tool calls are queued to
  // the worker (started on first use); `finish` waits until they are done.
  // For tests and the fuzz target.
  void handle_line(std::string_view line);
  void finish();

  // The tools/list result.
  ordered_json tools_list() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kz9_mcp
