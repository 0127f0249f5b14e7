// kz9_cloud serve ROOT [options]: see cli.h.
#include <string>
#include <vector>

#include "core/program.h"
#include "services/kz9_cloud/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return base::run_program([&] { return kz9_cloud::kz9_cloud_main(args); });
}
