// kz9 bundle OUTPUT INPUT...: many files in one container, each entry
// verified on its own. The handler lives with the bundle module
// (bundle/bundle_command.cc) and registers itself (engines.h).
#include "cli/engines.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow bundle_command() {
  return {{"bundle",
           "bundle many files into one .kz9 (each verified independently)",
           {pos("output"), ArgSpec{"inputs", ArgKind::OneOrMore, ArgValue{}, {}, "", ""}}},
          run_bound_command};
}

}  // namespace kz9_cli
