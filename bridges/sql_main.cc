// kz9_sql ARCHIVE QUERY: one query of the SQL subset over one archive.
// A damaged archive ends the program with status 2 and a line naming it,
// any other error with status 1 and its message on standard error.
#include <iostream>

#include "bridges/sql_cli.h"
#include "core/program.h"

int main(int argc, char** argv) {
  if (argc > 1 && base::is_help_option(argv[1])) return base::print_help(kz9_bridges::SQL_USAGE);
  // The archive is a path, never an option (the query may start with a
  // dash: an SQL comment).
  if (argc > 1 && base::is_option_word(argv[1])) return base::refuse_option(kz9_bridges::SQL_USAGE, argv[1], std::cerr);
  return base::run_reading_program(
      argc > 2 ? argv[1] : "", [&] { return kz9_bridges::sql_main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr); });
}
