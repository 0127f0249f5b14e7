// kz9_sql ARCHIVE QUERY: one query of the SQL subset over one archive.
// An error ends the program with status 1 and its message on standard error.
#include <iostream>

#include "bridges/sql_cli.h"
#include "core/errors.h"
#include "core/program.h"
#include "core/refusal.h"

int main(int argc, char** argv) {
  if (argc > 1 && base::is_help_option(argv[1])) {
    std::cout << kz9_bridges::SQL_USAGE;
    return 0;
  }
  try {
    return kz9_bridges::sql_main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
  } catch (const base::ExitRequest& e) {
    return e.status;
  } catch (const base::ProofRefused& r) {
    return base::print_refusal(r);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
