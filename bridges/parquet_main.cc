// parquet_bridge to SRC [OUT] [--cluster-by A,B] | from SRC [OUT]
#include "bridges/parquet_bridge.h"
#include "core/program.h"

int main(int argc, char** argv) {
  return base::run_program(
      [&] { return kz9_bridges::parquet_bridge_main(std::vector<std::string>(argv, argv + argc)); },
      {.lead = ""});
}
