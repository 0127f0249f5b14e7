// kz9 bundle OUTPUT INPUT...: many files in one container (not part of this
// build yet: its handler calls the pending stub).
#include <iostream>

#include "cli/pending.h"
#include "cli/subcommand.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  auto inputs = a.list("inputs").value_or(std::vector<std::string>{});
  pending::bundle_create(a.text("output"), inputs);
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
