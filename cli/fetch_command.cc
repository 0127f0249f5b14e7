// The handler of kz9 fetch (its row is cmd_fetch.cc). It needs the HTTP
// client, so it is linked only into kz9_engines, where it registers itself
// (engines.h).
#include <iostream>

#include "cli/engines.h"
#include "cli/fetch.h"
#include "cli/subcommand.h"
#include "core/errors.h"
#include "core/files.h"

namespace kz9_cli {
namespace {

// kz9 fetch URL OUTPUT [DOMAIN].
int run_fetch(Args& a, const CommonSetup&) {
  // An archive is no text for a terminal: refused before anything is
  // downloaded, as compress refuses it.
  if (base::is_terminal_output(a.text("output")))
    command_usage_error("fetch", base::terminal_refusal("the archive", "kz9 fetch URL - > out.kz9"));
  check_delimiter("fetch", a.text("delim", ","), a.text("delim", ","));
  try {
    return _cli_fetch(a.text("url"), a.text("output"), a.text("domain", "auto"), preset_of(a),
                      a.integer("chunk_lines").value_or(500000), a.text("delim", ","),
                      backend_id(a.text("backend", "xz")), a.flag("buffer"));
  } catch (const base::KZ9Error& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 4;
  }
}

const bool registered = [] {
  register_command("fetch", run_fetch);
  return true;
}();

}  // namespace
}  // namespace kz9_cli
