// s3_front serve ROOT [options]: see s3_front_cli.h.
#include <string>
#include <vector>

#include "core/program.h"
#include "services/s3_front/s3_front_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return base::run_program([&] { return s3_front::s3_front_main(args); });
}
