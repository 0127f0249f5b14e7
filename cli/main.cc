// The kz9 program. Its engine subcommands and the subcommands that need
// the large libraries run in kz9_engines beside it (cli/engines.h), so no
// other subcommand loads those libraries.
#include "cli/commands.h"
#include "cli/engines.h"
#include "core/process.h"

int main(int argc, char** argv) {
  if (argc > 0) kz9_cli::delegate_to_engines(base::sibling_program("kz9_engines"), argv);
  return kz9_cli::run_program(argc, argv);
}
