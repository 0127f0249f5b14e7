// kz9reader PATH: prints "schema: {...}" for one queryable container.
// A damaged archive ends with status 2 and a line naming it; every other
// failure (no argument, unreadable file, not queryable) with status 1; the
// error on standard error.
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
  return base::run_reading_program(
      argc > 1 ? argv[1] : "",
      [&] {
        if (argc < 2) throw base::ValueError(USAGE);
        kz9_readers::KZ9Reader reader(argv[1]);
        std::cout << "schema: " << base::repr(reader.schema()) << "\n";
        return 0;
      },
      {.lead = "error: "});
}
