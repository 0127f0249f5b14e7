// kz9 sql INPUT QUERY [--extract OUT]: one query of the SQL subset over a
// queryable container, printed as kz9_sql prints it, or its matching rows
// written to a new verified queryable container. The handler lives with
// the SQL bridge (bridges/sql_command.cc) and registers itself (engines.h).
#include "cli/engines.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow sql_command() {
  return {{"sql",
           "SQL-ish SELECT ... WHERE over a queryable file (range-GET)",
           {pos("input", "a queryable archive, a local file (for one behind a URL: kz9remote)"),
            pos("query",
                "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\"; at most 50 matching rows are "
                "printed, then a line with their total"),
            text("--extract", ArgValue{}, "write the matching rows to a NEW verified, queryable .kz9 instead of printing",
                 "OUT.kz9")}},
          run_bound_command};
}

}  // namespace kz9_cli
