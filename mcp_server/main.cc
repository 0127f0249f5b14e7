// kz9_mcp: the MCP tool server. Speaks newline-delimited JSON-RPC on
// standard input and output (diagnostics go to standard error) and runs the
// kz9 program for each tool call, in the system's root directory, the
// parent of this program's own directory: the kz9 beside this program
// where there is one (an installed prefix's bin/), else the root's kz9
// (the build tree's build/kz9).
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/args/args.h"
#include "core/errors.h"
#include "core/process.h"
#include "core/program.h"
#include "core/version.h"
#include "mcp_server/server.h"
#include "mcp_server/tools.h"

namespace {

using kz9_args::ArgKind;

kz9_args::Grammar grammar() {
  kz9_args::Grammar g;
  g.prog = "kz9_mcp";
  g.description =
      "MCP tool server of KZ-9 (newline-delimited JSON-RPC on standard input and output): "
      "the tools kz9_compress, kz9_info, kz9_query and kz9_verify_integrity run the kz9 program "
      "beside this program, else the one in the parent of its directory. Every path a tool is given "
      "must lie inside an allowed root; without --root the one root is the directory the server starts in. "
      "KZ9_MCP_TIMEOUT sets the seconds one kz9 run may take (default 600).";
  g.version = std::string("KZ-9 ") + base::KZ9_VERSION;
  g.args.push_back({"--root", ArgKind::Repeat, std::monostate{}, {},
                    "allow tool paths inside DIR (repeatable; default: the directory the server starts in)", "DIR"});
  return g;
}

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << kz9_args::format_usage(grammar(), nullptr) << "kz9_mcp: error: " << message << "\n";
  throw base::ExitRequest{2};
}

std::chrono::milliseconds timeout_setting() {
  const char* v = std::getenv("KZ9_MCP_TIMEOUT");
  if (!v) return std::chrono::seconds(600);
  std::optional<double> s = kz9_args::parse_real_text(v);
  if (!s || !std::isfinite(*s) || *s <= 0 || *s > 1e9) {
    usage_error(std::string("KZ9_MCP_TIMEOUT must be a positive number of seconds: '") + v + "'");
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(*s * 1000)));
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int serve(int argc, char** argv) {
  kz9_args::Args args = kz9_args::parse_args(grammar(), std::vector<std::string>(argv + 1, argv + argc));
  kz9_mcp::ToolConfig config;
  std::vector<std::string> roots = args.list("root").value_or(std::vector<std::string>{"."});
  for (const auto& r : roots) {
    std::string resolved = kz9_mcp::resolve_path(r);
    struct stat st;
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) usage_error("--root is not a directory: " + r);
    config.roots.push_back(resolved);
  }
  config.timeout = timeout_setting();
  std::string here = parent_dir(base::sibling_program("kz9_mcp"));
  config.root = parent_dir(here);
  const std::string beside = base::sibling_program("kz9");
  config.kz9 = ::access(beside.c_str(), X_OK) == 0 ? beside : (config.root == "/" ? "" : config.root) + "/kz9";

  kz9_mcp::Kz9Tools tools(config);
  kz9_mcp::Server server({"kz9", base::KZ9_VERSION}, tools.specs(), STDOUT_FILENO);
  server.serve(STDIN_FILENO);
  if (const int err = server.write_error()) throw base::StdoutLost(err);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that left ends no tool run midway
  return base::run_program([&] { return serve(argc, argv); });
}
