// kz9 migrate SRC DST: a folder of files compressed to verified containers
// by the bulk migrator. The handler lives with the migrator
// (agents/migrate/migrate_command.cc) and registers itself (engines.h).
#include "cli/engines.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow migrate_command() {
  return {{"migrate",
           "bulk-compress a folder of files to KZ-9, verified",
           {pos("src"), pos("dst"), within(integer("--workers"), 1)}},
          run_bound_command};
}

}  // namespace kz9_cli
