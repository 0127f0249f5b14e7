// The handlers of the large subcommands (large_commands.h), linked only
// into the full program; their rows are cmd_arrow.cc, cmd_page.cc and
// cmd_fetch.cc.
#include <iostream>

#include "apps/page/page.h"
#include "bridges/arrow_bridge.h"
#include "cli/fetch.h"
#include "cli/large_commands.h"
#include "container/inspect/query.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

// kz9 arrow INPUT [OUTPUT] [--format ipc|feather].
int run_arrow(Args& a, const CommonSetup&) {
  const std::string format = a.text("format", "ipc");
  std::string out = a.text("output");
  // Without OUTPUT the suffix goes after the whole input name, so t.kz9 gives t.kz9.arrow, or
  // t.kz9.feather for a format other than ipc.
  if (out.empty()) out = a.text("input") + (format == "ipc" ? ".arrow" : ".feather");
  const std::string input = a.text("input");
  // No catch here: whatever the writer throws passes to the caller, and the success line below is
  // then never printed.
  uint64_t size = format == "ipc" ? kz9_bridges::write_ipc(input, out) : kz9_bridges::write_feather(input, out);
  std::cout << "wrote " << base::group_u(size) << " bytes -> " << out << "  (" << format << ")\n";
  return 0;
}

// kz9 page INPUT [OUTPUT] [--title T] [--subtitle S].
int run_page(Args& a, const CommonSetup&) {
  const std::string input = a.text("input");
  // Only a name ending in .kz9 is tested as an archive; the size check keeps the subtraction from
  // wrapping on shorter names. The codec id is read only when the archive is not queryable, and id
  // 12, a bundle, goes on to build instead of being refused here.
  if (input.size() >= 4 && input.compare(input.size() - 4, 4, ".kz9") == 0 && !kz9::is_queryable_kz9(input) &&
      kz9::kz9_codec_id(input) != 12) {
    std::cerr << "error: " << kz9::_friendly_not_queryable(input) << "\n";
    return 3;
  }
  std::string out = a.text("output");
  if (out.empty()) out = base::splitext(input).first + ".brightfold.html";
  kz9_page::PageResult r;
  // Only RuntimeError becomes status 3; exceptions of unrelated types pass to the caller.
  try {
    r = kz9_page::build(input, out, a.opt_text("title"), a.opt_text("subtitle"));
  } catch (const base::RuntimeError& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 3;
  }
  std::cout << "brightfold-database HTML written: " << out << " (" << base::group_u(r.html_bytes)
            << " B self-contained; " << (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size()))
            << " named cols)\n";
  return 0;
}

// kz9 fetch URL OUTPUT [DOMAIN].
int run_fetch(Args& a, const CommonSetup&) {
  // The options are converted inside the try, so a KZ9Error from preset_of or backend_id also ends
  // with status 4.
  try {
    return _cli_fetch(a.text("url"), a.text("output"), a.text("domain", "auto"), preset_of(a),
                      a.integer("chunk_lines").value_or(500000), a.text("delim", ","),
                      backend_id(a.text("backend", "xz")), a.flag("buffer"));
  } catch (const base::KZ9Error& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 4;
  }
}

}  // namespace

// Must run before dispatch: run_large_command finds these handlers only once they are bound.
void bind_large_commands() {
  bind_large_command("arrow", run_arrow);
  bind_large_command("page", run_page);
  bind_large_command("fetch", run_fetch);
}

}  // namespace kz9_cli
