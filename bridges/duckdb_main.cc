// kz9_duckdb ARCHIVE [SQL]: registers the archive as table t in a fresh
// in-memory DuckDB, prints its schema (with the types t has) and the rows
// of SQL (default: SELECT count(*) FROM t) on one line. Errors: one line on
// standard error, status 2 for a damaged archive (the line names it), else 1.
#include <duckdb.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bridges/attach_kz9.h"
#include "bridges/duckdb_session.h"
#include "core/errors.h"
#include "core/program.h"

namespace {

const char* const USAGE = "usage: kz9_duckdb ARCHIVE [SQL]\n";

const char* const HELP = R"(usage: kz9_duckdb ARCHIVE [SQL]

Loads a queryable KZ-9 archive (qcolumnar or qjson) into a new in-memory
DuckDB database as the table t, prints its schema (each column's name and
DuckDB type) and then the rows of SQL on one line. SQL is one statement of
DuckDB's own SQL over t; without it, SELECT count(*) FROM t. Arguments
after SQL are ignored.

example:
  kz9_duckdb trades.kz9 "SELECT symbol, count(*) FROM t GROUP BY symbol"
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace kz9_bridges;
  if (argc > 1 && base::is_help_option(argv[1])) return base::print_help(HELP);
  if (auto status = base::answer_usage_without_options(argc, argv, 1, USAGE)) return *status;
  return base::run_reading_program(
      argv[1],
      [&] {
        const std::string path = argv[1];
        std::vector<SchemaEntry> schema = schema_of(path);  // nothing printed for a file it cannot read
        DuckSession session;
        attach_kz9(session.con(), "t", path);
        // The types the table has: a column holding a value its stored type
        // would change (a verbatim "n/a" among integers, a decimal no double
        // keeps) is text there, and its SQL must compare it as text.
        auto types = session.rows("SELECT column_type FROM (DESCRIBE t)");
        if (types.size() == schema.size())
          for (size_t i = 0; i < schema.size(); ++i)
            if (!types[i].empty() && types[i][0]) schema[i].duckdb_type = *types[i][0];
        std::cout << "schema: " << schema_json(schema) << "\n";
        std::vector<std::vector<std::optional<std::string>>> rows;
        try {
          rows = session.rows(argc > 2 ? argv[2] : "SELECT count(*) FROM t");
        } catch (const base::RuntimeError& e) {
          // DuckDB's own words, first line only: the lines after it point
          // into the statement with a caret, which one line cannot show.
          const std::string text = e.what();
          throw base::RuntimeError(text.substr(0, text.find('\n')));
        }
        std::string line = "[";
        for (size_t r = 0; r < rows.size(); ++r) {
          line += r ? ", (" : "(";
          for (size_t c = 0; c < rows[r].size(); ++c) line += (c ? ", " : "") + rows[r][c].value_or("NULL");
          line += ")";
        }
        std::cout << line << "]\n";
        return 0;
      });
}
