// parquet_bridge to SRC [OUT] [--cluster-by A,B] | from SRC [OUT]
#include <string>

#include "bridges/parquet_bridge.h"
#include "core/program.h"

int main(int argc, char** argv) {
  // `from ARCHIVE`: a damaged archive is named, with status 2.
  const bool from = argc > 2 && std::string(argv[1]) == "from";
  auto body = [&] { return kz9_bridges::parquet_bridge_main(std::vector<std::string>(argv, argv + argc)); };
  return base::run_writing_program(
      [&] { return from ? base::run_reading_program(argv[2], body) : body(); });
}
