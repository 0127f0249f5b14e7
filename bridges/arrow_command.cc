// The handler of kz9 arrow (its row is cli/cmd_arrow.cc). It needs DuckDB,
// so it is linked only into kz9_engines, where it registers itself
// (cli/engines.h).
#include <iostream>

#include "bridges/arrow_bridge.h"
#include "cli/engines.h"
#include "cli/subcommand.h"
#include "container/output_sink.h"
#include "core/files.h"
#include "core/text.h"

namespace {

// kz9 arrow INPUT [OUTPUT] [--format ipc|feather]. A damaged input is
// named, with status 2, as the other reading subcommands do.
int run_arrow(kz9_cli::Args& a, const kz9_cli::CommonSetup&) {
  const std::string format = a.text("format", "ipc");
  std::string out = a.text("output");
  if (out.empty()) out = a.text("input") + (format == "ipc" ? ".arrow" : ".feather");
  const std::string input = a.text("input");
  // "-" is standard output: the file alone goes there and the line to
  // standard error. A terminal takes no binary file: refused unread.
  if (base::is_terminal_output(out)) {
    const bool ipc = format == "ipc";
    kz9_cli::command_usage_error("arrow", base::terminal_refusal(ipc ? "the Arrow stream" : "the Feather file",
                                                                 ipc ? "kz9 arrow IN.kz9 - > out.arrow"
                                                                     : "kz9 arrow IN.kz9 - --format feather > out.feather"));
  }
  return kz9_cli::reading(input, [&] {
    uint64_t size = format == "ipc" ? kz9_bridges::write_ipc(input, out) : kz9_bridges::write_feather(input, out);
    kz9::progress_stream(out) << "wrote " << base::group_u(size) << " bytes -> " << out << "  (" << format << ")\n";
    return 0;
  });
}

const bool registered = [] {
  kz9_cli::register_command("arrow", run_arrow);
  return true;
}();

}  // namespace
