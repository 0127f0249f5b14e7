#include "cli/grammar.h"

#include "cli/subcommand.h"

namespace kz9_cli {

namespace {

std::string& program_name() {
  static std::string name = "kz9";
  return name;
}

}  // namespace

void set_program_name(const std::string& name) { program_name() = name; }

Grammar build_grammar() {
  Grammar g;
  g.prog = program_name();
  g.description = "KZ-9 structure-aware lossless compression";
  g.version = std::string("KZ-9 ") + KZ9_VERSION;
  for (const CommandRow& row : command_table()) g.commands.push_back(row.grammar);
  return g;
}

}  // namespace kz9_cli
