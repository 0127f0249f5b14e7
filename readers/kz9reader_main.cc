// kz9reader PATH: prints "schema: {...}" for one queryable container, its
// "coltypes" the types the typed readers give (a number column with empty
// cells is a number column, one of zip codes such as 00501 is text).
// A command line without a path, or with an option, is a usage error
// (status 2); a damaged archive ends with status 2 and a line naming it;
// every other failure (unreadable file, not queryable) with status 1; the
// error on standard error.
#include <iostream>

#include "core/program.h"
#include "readers/kz9_reader.h"

namespace {

const char* const USAGE = "usage: kz9reader PATH\n";

const char* const HELP = R"(usage: kz9reader PATH

Reads a queryable KZ-9 archive (qcolumnar or qjson) into memory and prints
its schema on one line:

  schema: {'kind': 'qcolumnar', 'rows': 3, 'structured': 2, 'columns': 2,
  'coltypes': ['int', 'text'], 'row_groups': 1, 'row_group': 16384,
  'compressed_block_bytes': 24, 'delimiter': ','}

'rows' counts the lines of the original, 'structured' the rows held in
row groups of 'row_group' rows each. 'coltypes' gives each column's type
as every typed reader (DuckDB, Arrow) reads it: int, dec or text (a
number column with empty cells stays a number; one of zip codes such as
00501 is text). A qcolumnar archive ends with its 'delimiter', a qjson
one with its 'fields'. Arguments after PATH are ignored.
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && base::is_help_option(argv[1])) return base::print_help(HELP);
  if (auto status = base::answer_usage_without_options(argc, argv, 1, USAGE)) return *status;
  return base::run_reading_program(
      argv[1],
      [&] {
        kz9_readers::KZ9Reader reader(argv[1]);
        // The column types as every typed reader gives them, found before
        // anything is printed: a damaged block leaves no part of the line.
        const std::string schema = base::repr(reader.schema(/*typed=*/true));
        std::cout << "schema: " << schema << "\n";
        return 0;
      },
      {.lead = "error: "});
}
