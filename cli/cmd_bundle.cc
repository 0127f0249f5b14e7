// kz9 bundle OUTPUT INPUT...: many files in one container, each entry
// verified on its own (the bundle module's create).
#include <iostream>

#include "bundle/bundle.h"
#include "cli/subcommand.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  auto inputs = a.list("inputs").value_or(std::vector<std::string>{});
  kz9_bundle::create(a.text("output"), inputs);
  std::cout << "bundle written: " << a.text("output") << " (" << inputs.size() << " entries)\n";
  return 0;
}

}  // namespace

CommandRow bundle_command() {
  return {{"bundle",
           "bundle many files into one .kz9 (each verified independently)",
           {pos("output"), ArgSpec{"inputs", ArgKind::OneOrMore, ArgValue{}, {}, "", ""}}},
          run};
}

}  // namespace kz9_cli
