// The handler of kz9 bundle (its row is cli/cmd_bundle.cc), and the bundle
// extractor of decompress: linked into kz9, where both register themselves
// (cli/engines.h, container/decompress.h).
#include <iostream>

#include "bundle/bundle.h"
#include "cli/engines.h"

namespace {

// kz9 bundle OUTPUT INPUT...
int run_bundle(kz9_cli::Args& a, const kz9_cli::CommonSetup&) {
  auto inputs = a.list("inputs").value_or(std::vector<std::string>{});
  kz9_bundle::create(a.text("output"), inputs);
  std::cout << "bundle written: " << a.text("output") << " (" << inputs.size() << " entries)\n";
  return 0;
}

const bool registered = [] {
  kz9_cli::register_command("bundle", run_bundle);
  kz9_bundle::install_extractor();  // decompress of a bundle extracts its entries
  return true;
}();

}  // namespace
