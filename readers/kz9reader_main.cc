// kz9reader PATH: prints "schema: {...}" for one queryable container.
// Every failure (no argument, unreadable file, not queryable, damaged)
// ends with status 1 and the error on standard error.
#include <iostream>

#include "core/program.h"
#include "readers/kz9_reader.h"

int main(int argc, char** argv) {
  return base::run_program(
      [&] {
        if (argc < 2) throw base::ValueError("usage: kz9reader PATH");
        kz9_readers::KZ9Reader reader(argv[1]);
        std::cout << "schema: " << base::repr(reader.schema()) << "\n";
        return 0;
      },
      {.lead = "error: ", .other_lead = ""});
}
