// kz9 migrate SRC DST: a folder of files compressed to verified containers
// by the bulk migrator. The handler lives with the migrator
// (agents/migrate/migrate_command.cc) and registers itself (engines.h).
#include "cli/engines.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow migrate_command() {
  ArgSpec workers = integer("--workers");
  workers.min = 1;
  return {{"migrate", "bulk-compress a folder of files to KZ-9, verified", {pos("src"), pos("dst"), workers}},
          run_bound_command};
}

}  // namespace kz9_cli
