// kz9 arrow INPUT [OUTPUT]: a queryable container as Arrow IPC or Feather
// (not part of this build yet: its handler calls the pending stub).
#include <iostream>

#include "cli/pending.h"
#include "cli/subcommand.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  const std::string format = a.text("format", "ipc");
  std::string out = a.text("output");
  if (out.empty()) out = a.text("input") + (format == "ipc" ? ".arrow" : ".feather");
  uint64_t size = pending::write_arrow(a.text("input"), out, format);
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
