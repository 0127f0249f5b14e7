#include "cli/commands.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli/engines.h"
#include "cli/grammar.h"
#include "core/program.h"
#include "core/errors.h"

namespace kz9_cli {

namespace {

// Values the grammar admits but no command can use: a preset outside
// 0..9, a negative count or limit, zero lines per chunk, a templates file
// that does not exist. Each is a usage error of its subcommand.
void check_values(const Grammar& grammar, const Args& a) {
  const Subcommand* sub = nullptr;
  for (const Subcommand& s : grammar.commands)
    if (s.name == a.cmd) sub = &s;
  if (!sub) return;
  for (const ArgSpec& arg : sub->args) {
    if (arg.name.rfind("--", 0) != 0) continue;
    const std::string dest = arg.dest();
    if (arg.kind == ArgKind::Int) {
      const std::optional<int64_t> v = a.integer(dest);
      if (!v || dest == "workers") continue;  // workers: 0 and below pick the default
      if (dest == "preset") {
        if (*v < 0 || *v > 9)
          usage_error(grammar, sub, "argument --preset: must be 0..9, got " + std::to_string(*v));
      } else if (*v < 0) {
        usage_error(grammar, sub, "argument " + arg.name + ": must not be negative, got " + std::to_string(*v));
      } else if (dest == "chunk_lines" && *v == 0) {
        usage_error(grammar, sub, "argument --chunk-lines: must be at least 1");
      }
    } else if (dest == "templates") {
      const std::optional<std::string> path = a.opt_text(dest);
      std::error_code ec;
      if (path && !path->empty() && !std::filesystem::exists(*path, ec))
        usage_error(grammar, sub, "argument --templates: no such file: " + *path);
    }
  }
}

// True when standard output is a pipe whose reading end is closed (the
// reader of `kz9 ... | head` has gone).
bool stdout_reader_gone() {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// Ends the program as a closed pipe ends the usual tools: by SIGPIPE, with
// no message. The program ignores SIGPIPE while it runs, so that a closed
// pipe is an error it can unwind from (temporary files go), and takes the
// signal back only here, at its very end.
[[noreturn]] void end_by_closed_pipe() {
  std::cerr.flush();
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  ::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

}  // namespace

void command_usage_error(const std::string& command, const std::string& message) {
  const Grammar grammar = build_grammar();
  for (const Subcommand& s : grammar.commands)
    if (s.name == command) usage_error(grammar, &s, message);
  usage_error(grammar, nullptr, message);
}

int kz9_main(const std::vector<std::string>& argv) {
  // An outside engine that no build provides has no grammar to check its
  // words against and no help to show: every run of it (-h included) gets
  // the line saying it is not installed.
  if (const CommandRow* row = argv.empty() ? nullptr : find_command(argv[0]); row && row->grammar.hidden) {
    return run_engine_subcommand(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())).value_or(1);
  }
  const Grammar grammar = build_grammar();
  Args a = parse_args(grammar, argv);
  const CommandRow* row = find_command(a.cmd);
  if (!row) return 0;  // the parser admits only the table's subcommands
  check_values(grammar, a);
  const CommonSetup setup = row->setup ? shared_setup(a) : CommonSetup{};
  return row->run(a, setup);
}

int run_program(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = base::run_program(
      [&] {
        try {
          return kz9_main(args);
        } catch (const base::ConnectionError&) {
          if (stdout_reader_gone()) end_by_closed_pipe();  // by now every temporary file is gone
          throw;
        }
      },
      {.lead = "error: "});
  // Output that did not reach standard output (a full disk, a closed pipe)
  // is a failure whatever the command said; a closed pipe ends quietly.
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (!flushed || std::ferror(stdout) || std::cout.fail()) {
    if (stdout_reader_gone()) end_by_closed_pipe();
    std::cerr << "error: cannot write to standard output" << (err ? ": " + base::errno_words(err) : std::string())
              << "\n";
    if (status == 0) status = 1;
  }
  std::cerr.flush();
  return status;
}

}  // namespace kz9_cli
