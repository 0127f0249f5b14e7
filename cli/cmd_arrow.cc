// kz9 arrow INPUT [OUTPUT] [--format ipc|feather]: a queryable container
// as an Arrow IPC stream or a Feather file (every column, default names).
#include <iostream>

#include "bridges/arrow_bridge.h"
#include "cli/subcommand.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  const std::string format = a.text("format", "ipc");
  std::string out = a.text("output");
  if (out.empty()) out = a.text("input") + (format == "ipc" ? ".arrow" : ".feather");
  const std::string input = a.text("input");
  uint64_t size = format == "ipc" ? kz9_bridges::write_ipc(input, out) : kz9_bridges::write_feather(input, out);
  std::cout << "wrote " << base::group_u(size) << " bytes -> " << out << "  (" << format << ")\n";
  return 0;
}

}  // namespace

CommandRow arrow_command() {
  return {{"arrow",
           "export a queryable (qcolumnar/qjson) .kz9 to Apache Arrow / Feather",
           {pos("input"), opt_pos("output"), choice("--format", {"ipc", "feather"}, "ipc")}},
          run};
}

}  // namespace kz9_cli
