// kz9reader PATH: prints "schema: {...}" for one queryable container.
// Every failure (no argument, unreadable file, not queryable, damaged)
// ends with status 1 and the error on standard error.
#include <iostream>

#include "core/program.h"
#include "readers/kz9_reader.h"

namespace {

const char* const USAGE = "usage: kz9reader PATH";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && base::is_help_option(argv[1])) {
    std::cout << USAGE << "\n\nPrints the schema of a queryable KZ-9 archive (qcolumnar or qjson).\n";
    return 0;
  }
  return base::run_program(
      [&] {
        if (argc < 2) throw base::ValueError(USAGE);
        kz9_readers::KZ9Reader reader(argv[1]);
        std::cout << "schema: " << base::repr(reader.schema()) << "\n";
        return 0;
      },
      {.lead = "error: "});
}
