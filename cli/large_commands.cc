#include "cli/large_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>

#include "cli/engines.h"

namespace kz9_cli {
namespace {

struct LargeRow {
  const char* cmd;
  int failure;  // the status the subcommand ends with when it fails
};

const LargeRow LARGE[] = {{"arrow", 1}, {"page", 3}, {"fetch", 4}};

struct State {
  std::mutex mu;
  std::map<std::string, CommandHandler> bound;
  std::string program;
  char** argv = nullptr;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void bind_large_command(const std::string& cmd, CommandHandler run) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().bound[cmd] = run;
}

void delegate_large_commands(const std::string& program, char** argv) {
  if (::access(program.c_str(), X_OK) != 0) return;
  std::lock_guard<std::mutex> lock(state().mu);
  state().program = program;
  state().argv = argv;
}

int run_large_command(Args& a, const CommonSetup& setup) {
  int failure = 1;
  for (const LargeRow& row : LARGE)
    if (a.cmd == row.cmd) failure = row.failure;
  CommandHandler run = nullptr;
  std::string program;
  char** argv = nullptr;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    auto it = state().bound.find(a.cmd);
    if (it != state().bound.end()) run = it->second;
    program = state().program;
    argv = state().argv;
  }
  if (run) return run(a, setup);
  if (program.empty() || !argv) {
    std::cerr << "error: the " << a.cmd << " subcommand is not installed in this build (no kz9_engines beside kz9)\n";
    return failure;
  }
  exec_program(program, argv);
  const int err = errno;  // only reached when the exec failed
  std::cerr << "error: the " << a.cmd << " subcommand could not start " << program << ": " << std::strerror(err)
            << "\n";
  return failure;
}

}  // namespace kz9_cli
