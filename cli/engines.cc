/*
 * Keeps a process-wide table of engine entry points and command handlers, and runs subcommands
 * through it. Registration or delegation fills the table first; the run functions then look a name
 * up under the mutex, copy what they find and call it with the mutex released. Work handed to
 * another program ends in an exec, so control comes back only if that exec fails.
 */
#include "cli/engines.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>

#include "core/errors.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, EngineEntry> engines;
  std::map<std::string, CommandHandler> commands;
  std::string program;  // kz9_engines, when kz9 hands its unbound commands to it
  char** argv = nullptr;
};

// Built on first use, so code that registers during static initialisation finds it ready whatever
// order the source files initialise in.
Registry& registry() {
  static Registry r;
  return r;
}

struct EngineRow {
  const char* cmd;
  const char* module;
  const char* missing_line;  // start of the not-installed line
};

const EngineRow ENGINES[] = {
    {"brightfold-ai", "kz9_brightfold_ai", "error: the Brightfold AI engine is not installed in this build ("},
    {"audit", "kz9_audit", "error: the compressibility-audit engine is not installed in this build ("},
    {"media", "kz9_media", "error: the media-container engine is not installed in this build ("},
    {"condition-monitor", "kz9_condition_monitor", "error: the condition-monitoring engine is not installed in this build ("},
    {"risk-tape", "kz9_risktape", "error: the risk-tape engine is not installed in this build ("},
    {"evidence-capsule", "kz9_evidence_capsule", "error: the evidence-capsule engine is not installed in this build ("},
};

// The status a bound subcommand ends with when it cannot run; 1 for the
// ones not listed.
struct CommandFailure {
  const char* cmd;
  int failure;
};
const CommandFailure FAILURES[] = {{"page", 3}, {"fetch", 4}};

}  // namespace

void register_engine(const std::string& module, EngineEntry entry) {
  std::lock_guard<std::mutex> lock(registry().mu);
  // A later registration under the same name replaces the earlier one.
  registry().engines[module] = std::move(entry);
}

EngineBinding bind_engine(const std::string& module) {
  std::lock_guard<std::mutex> lock(registry().mu);
  auto it = registry().engines.find(module);
  if (it == registry().engines.end()) return {std::nullopt, "No module named '" + module + "'"};
  return {it->second, ""};
}

void register_command(const std::string& cmd, CommandHandler run) {
  std::lock_guard<std::mutex> lock(registry().mu);
  registry().commands[cmd] = run;
}

void exec_program(const std::string& program, char** argv) {
  // A successful exec discards this process's memory, including output still buffered, so both the
  // C++ and C streams are flushed first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::execv(program.c_str(), argv);
}

void delegate_to_engines(const std::string& program, char** argv) {
  if (::access(program.c_str(), X_OK) != 0) return;
  for (const auto& row : ENGINES) {
    // The words passed in are ignored because argv already holds the whole command line. The
    // program path is copied into the lambda, but argv is kept as a bare pointer.
    register_engine(row.module, [program, argv](const std::vector<std::string>&) -> int {
      exec_program(program, argv);
      base::raise_errno(errno, program, "run");  // only reached when the exec failed
    });
  }
  // Taken only after the loop: register_engine locks the same mutex, which is not recursive, so
  // holding it earlier would deadlock.
  std::lock_guard<std::mutex> lock(registry().mu);
  registry().program = program;
  registry().argv = argv;
}

std::optional<int> run_engine_subcommand(const std::string& cmd, const std::vector<std::string>& rest) {
  for (const auto& row : ENGINES) {
    if (cmd != row.cmd) continue;
    EngineBinding b = bind_engine(row.module);
    if (!b.entry) {
      // For audit the line ends: not installed in this build (No module named 'kz9_audit').
      std::cerr << row.missing_line << b.load_error << ")\n";
      return 1;
    }
    return (*b.entry)(rest);
  }
  return std::nullopt;
}

int run_bound_command(Args& a, const CommonSetup& setup) {
  int failure = 1;
  for (const CommandFailure& row : FAILURES)
    if (a.cmd == row.cmd) failure = row.failure;
  CommandHandler run = nullptr;
  std::string program;
  char** argv = nullptr;
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    auto it = registry().commands.find(a.cmd);
    if (it != registry().commands.end()) run = it->second;
    program = registry().program;
    argv = registry().argv;
  }
  // A handler registered in this process wins over the delegated program.
  if (run) return run(a, setup);
  if (program.empty() || !argv) {
    std::cerr << "error: the " << a.cmd << " subcommand is not installed in this build (no kz9_engines beside kz9)\n";
    return failure;
  }
  exec_program(program, argv);
  // Saved at once, since writing to cerr may change errno.
  const int err = errno;  // only reached when the exec failed
  std::cerr << "error: the " << a.cmd << " subcommand could not start " << base::quoted_name(program) << ": "
            << base::errno_words(err) << "\n";
  return failure;
}

}  // namespace kz9_cli
