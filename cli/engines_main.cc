// kz9_engines: the kz9 program with its engine modules and the handlers of
// the large subcommands linked in; kz9 hands those subcommands to it
// (cli/engines.h, cli/large_commands.h).
#include "cli/commands.h"
#include "cli/large_commands.h"

int main(int argc, char** argv) {
  kz9_cli::bind_large_commands();
  return kz9_cli::run_program(argc, argv);
}
