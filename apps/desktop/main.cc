// kz9_desktop [--port N] [--key KEY] [--outdir DIR] [--no-browser]
#include <iostream>

#include "apps/desktop/server.h"
#include "core/program.h"

int main(int argc, char** argv) {
  return base::run_program(
      [&] { return kz9_desktop::main_program(std::vector<std::string>(argv + 1, argv + argc)); });
}
