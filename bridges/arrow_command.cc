// The handler of kz9 arrow (its row is cli/cmd_arrow.cc). It needs DuckDB,
// so it is linked only into kz9_engines, where it registers itself
// (cli/engines.h).
#include <iostream>

#include "bridges/arrow_bridge.h"
#include "cli/engines.h"
#include "cli/subcommand.h"
#include "core/text.h"

namespace {

// kz9 arrow INPUT [OUTPUT] [--format ipc|feather]. A damaged input is
// named, with status 2, as the other reading subcommands do.
int run_arrow(kz9_cli::Args& a, const kz9_cli::CommonSetup&) {
  const std::string format = a.text("format", "ipc");
  std::string out = a.text("output");
  if (out.empty()) out = a.text("input") + (format == "ipc" ? ".arrow" : ".feather");
  const std::string input = a.text("input");
  return kz9_cli::reading(input, [&] {
    uint64_t size = format == "ipc" ? kz9_bridges::write_ipc(input, out) : kz9_bridges::write_feather(input, out);
    std::cout << "wrote " << base::group_u(size) << " bytes -> " << out << "  (" << format << ")\n";
    return 0;
  });
}

const bool registered = [] {
  kz9_cli::register_command("arrow", run_arrow);
  return true;
}();

}  // namespace
