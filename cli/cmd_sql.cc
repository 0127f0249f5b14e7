// kz9 sql INPUT QUERY: SQL-ish SELECT over a queryable container (not part
// of this build yet: its handler calls the pending stub).
#include "cli/pending.h"
#include "cli/subcommand.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup& setup) {
  pending::sql(a.text("input"), a.text("query"), a.opt_text("extract"), setup.backend);
  return 0;
}

}  // namespace

CommandRow sql_command() {
  return {{"sql",
           "SQL-ish SELECT ... WHERE over a queryable file (range-GET)",
           {pos("input"), pos("query", "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\""),
            text("--extract", ArgValue{}, "write the matching rows to a NEW verified, queryable .kz9 instead of printing",
                 "OUT.kz9")}},
          run};
}

}  // namespace kz9_cli
