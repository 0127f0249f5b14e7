// parquet_bridge to SRC [OUT] [--cluster-by A,B] | from SRC [OUT]
#include <iostream>

#include "bridges/parquet_bridge.h"
#include "core/errors.h"
#include "core/refusal.h"

int main(int argc, char** argv) {
  try {
    return kz9_bridges::parquet_bridge_main(std::vector<std::string>(argv, argv + argc));
  } catch (const base::ExitRequest& e) {
    return e.status;
  } catch (const base::ProofRefused& r) {
    return base::print_refusal(r);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
