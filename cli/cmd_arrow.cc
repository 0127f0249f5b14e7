// kz9 arrow INPUT [OUTPUT] [--format ipc|feather]: a queryable container
// as an Arrow IPC stream or a Feather file (every column, default names).
// The handler needs DuckDB: it lives with the Arrow bridge
// (bridges/arrow_command.cc), linked only into kz9_engines (engines.h).
#include "cli/engines.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow arrow_command() {
  return {{"arrow",
           "export a queryable (qcolumnar/qjson) .kz9 to Apache Arrow / Feather",
           {pos("input"), opt_pos("output"), choice("--format", {"ipc", "feather"}, "ipc")}},
          run_bound_command};
}

}  // namespace kz9_cli
