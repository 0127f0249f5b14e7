#include "cli/commands.h"

#include <filesystem>
#include <iostream>

#include "cli/engines.h"
#include "cli/grammar.h"
#include "core/program.h"
#include "core/errors.h"

namespace kz9_cli {

namespace {

// A templates file that does not exist: a usage error of its subcommand,
// as the numbers out of their declared bounds are the parser's.
void check_values(const Grammar& grammar, const Args& a) {
  const Subcommand* sub = nullptr;
  for (const Subcommand& s : grammar.commands)
    if (s.name == a.cmd) sub = &s;
  if (!sub) return;
  const std::optional<std::string> path = a.opt_text("templates");
  std::error_code ec;
  if (path && !path->empty() && !std::filesystem::exists(*path, ec))
    usage_error(grammar, sub, "argument --templates: no such file: " + *path);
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
  // A closed pipe is an error the run unwinds from (temporary files go),
  // then an end by SIGPIPE; output that did not reach standard output is a
  // failure whatever the command said.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return base::run_writing_program([&] { return kz9_main(args); }, {.lead = "error: "});
}

}  // namespace kz9_cli
