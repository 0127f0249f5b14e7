// The handler of kz9 page (its row is cli/cmd_page.cc). It needs the
// document libraries, so it is linked only into kz9_engines, where it
// registers itself (cli/engines.h).
#include <iostream>

#include "apps/page/page.h"
#include "cli/engines.h"
#include "cli/subcommand.h"
#include "container/framing.h"
#include "container/output_sink.h"
#include "container/inspect/extract.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace {

// kz9 page INPUT [OUTPUT] [--title T] [--subtitle S].
int build_page(kz9_cli::Args& a) {
  const std::string input = a.text("input");
  if (input.ends_with(".kz9") && !kz9::is_queryable_kz9(input) && kz9::kz9_codec_id(input) != 12) {
    std::cerr << "error: " << kz9::_friendly_not_queryable(input) << "\n";
    return 3;
  }
  std::string out = a.text("output");
  if (out.empty()) out = base::splitext(input).first + ".brightfold.html";
  // "-" is standard output: the page alone goes there and the line to
  // standard error. A terminal takes no page (megabytes of embedded
  // archive): refused before anything is built.
  if (base::is_terminal_output(out))
    kz9_cli::command_usage_error("page", base::terminal_refusal("the page", "kz9 page IN - > page.html"));
  kz9_page::PageResult r;
  try {
    r = kz9_page::build(input, out, a.opt_text("title"), a.opt_text("subtitle"));
  } catch (const base::RuntimeError& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 3;
  }
  kz9::progress_stream(out) << "brightfold-database HTML written: " << out << " (" << base::group_u(r.html_bytes)
            << " B self-contained; " << (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size()))
            << " named cols)\n";
  return 0;
}

// An archive given as the input is read as every command reads one: its
// framing first, and damage met in it, in the build or the proof, told by
// the one verdict ("error: 'x.kz9' is damaged: ...", status 2).
int run_page(kz9_cli::Args& a, const kz9_cli::CommonSetup&) {
  const std::string input = a.text("input");
  if (!input.ends_with(".kz9")) return build_page(a);
  return kz9_cli::reading(input, [&] {
    kz9::check_file_framing(input);
    return build_page(a);
  });
}

const bool registered = [] {
  kz9_cli::register_command("page", run_page);
  return true;
}();

}  // namespace
