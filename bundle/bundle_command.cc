// The handler of kz9 bundle (its row is cli/cmd_bundle.cc), the bundle
// extractor of decompress and the bundle check of integrity: linked into
// kz9, where they register themselves (cli/engines.h,
// container/decompress.h, container/inspect/integrity.h).
#include <iostream>
#include <sstream>
#include <utility>

#include "bundle/bundle.h"
#include "cli/engines.h"
#include "cli/subcommand.h"
#include "container/inspect/integrity.h"
#include "container/output_sink.h"
#include "core/files.h"

namespace {

// kz9 bundle OUTPUT INPUT...
int run_bundle(kz9_cli::Args& a, const kz9_cli::CommonSetup&) {
  auto inputs = a.list("inputs").value_or(std::vector<std::string>{});
  // "-" is standard output: the bundle alone goes there, every line to
  // standard error. A terminal takes no bundle: refused before any work.
  if (base::is_terminal_output(a.text("output")))
    kz9_cli::command_usage_error("bundle", base::terminal_refusal("the bundle", "kz9 bundle - FILE... > out.kz9"));
  kz9_bundle::create(a.text("output"), inputs);
  kz9::progress_stream(a.text("output")) << "bundle written: " << a.text("output") << " (" << inputs.size()
                                         << " entries)\n";
  return 0;
}

// kz9 integrity of a bundle: every entry proven as kz9_bundle verify does.
// The entries' own decode lines name the private folder they are decoded
// into, which is no concern of the user's: only the verdict is printed.
kz9::BundleCheck check_bundle(const std::string& path) {
  kz9::BundleCheck check;
  std::cout.flush();
  std::ostringstream quiet;
  std::streambuf* const shown = std::cout.rdbuf(quiet.rdbuf());
  std::pair<bool, std::string> verdict;
  try {
    verdict = kz9_bundle::verify(path);
  } catch (...) {
    std::cout.rdbuf(shown);
    throw;
  }
  std::cout.rdbuf(shown);
  auto& [ok, details] = verdict;
  check.ok = ok;
  if (ok) check.entries = kz9_bundle::list_entries(path).size();
  else check.failure = details;
  return check;
}

const bool registered = [] {
  kz9_cli::register_command("bundle", run_bundle);
  kz9_bundle::install_extractor();  // decompress of a bundle extracts its entries
  kz9::set_bundle_checker(check_bundle);  // integrity of a bundle checks its entries
  return true;
}();

}  // namespace
