// The kz9_media program: the media command line on the process arguments.
#include <iostream>

#include "apps/media/cli.h"
#include "core/program.h"

int main(int argc, char** argv) {
  return base::run_program(
      [&] { return kz9_media::cli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, "kz9_media"); },
      {.lead = "error: "});
}
