// kz9 arrow INPUT [OUTPUT] [--format ipc|feather]: a queryable container
// as an Arrow IPC stream or a Feather file (every column, default names).
// The handler needs DuckDB and runs in the full program (large_commands.h).
#include "cli/large_commands.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow arrow_command() {
  return {{"arrow",
           "export a queryable (qcolumnar/qjson) .kz9 to Apache Arrow / Feather",
           {pos("input"), opt_pos("output"), choice("--format", {"ipc", "feather"}, "ipc")}},
          run_large_command};
}

}  // namespace kz9_cli
