// parquet_bridge to SRC [OUT] [--cluster-by A,B] | from SRC [OUT]
#include <iostream>

#include "bridges/parquet_bridge.h"
#include "core/errors.h"

int main(int argc, char** argv) {
  try {
    return kz9_bridges::parquet_bridge_main(std::vector<std::string>(argv, argv + argc));
  } catch (const base::ExitRequest& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
