// kz9_engines: the kz9 program with its engine modules and the handlers of
// the large subcommands linked in; kz9 hands those subcommands to it
// (cli/engines.h, cli/large_commands.h).
#include "cli/commands.h"
#include "cli/grammar.h"
#include "cli/large_commands.h"
#include "core/files.h"

int main(int argc, char** argv) {
  // kz9 runs this program on its own arguments, so its usage lines keep
  // naming kz9; started directly, it names itself.
  if (argc > 0 && base::base_name(argv[0]) == "kz9_engines") kz9_cli::set_program_name("kz9_engines");
  kz9_cli::bind_large_commands();
  return kz9_cli::run_program(argc, argv);
}
