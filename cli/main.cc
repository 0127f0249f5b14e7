// The kz9 program. Its engine subcommands and the subcommands that need
// the large libraries (large_commands.h) run in kz9_engines beside it
// (cli/engines.h), so no other subcommand loads those libraries.
#include "cli/commands.h"
#include "cli/engines.h"
#include "cli/large_commands.h"
#include "core/process.h"

int main(int argc, char** argv) {
  if (argc > 0) {
    const std::string full = base::sibling_program("kz9_engines");
    kz9_cli::delegate_engines(full, argv);
    kz9_cli::delegate_large_commands(full, argv);
  }
  return kz9_cli::run_program(argc, argv);
}
