#include "cli/grammar.h"

#include "cli/subcommand.h"

namespace kz9_cli {

Grammar build_grammar() {
  Grammar g;
  g.prog = "kz9";
  g.description = "KZ-9 structure-aware lossless compression";
  g.version = std::string("KZ-9 ") + KZ9_VERSION;
  for (const CommandRow& row : command_table()) g.commands.push_back(row.grammar);
  return g;
}

}  // namespace kz9_cli
