// One scan with its tiering, the endless watch loop and the command line.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "agents/watch/watch.h"
#include "core/program.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/text.h"

namespace kz9_watch {

std::vector<TierRecord> Watcher::scan_once() {
  // The root is opened again for each scan, and held for all of it.
  tree_.reset();
  finish_interrupted();
  // A run makes its folder at its first scan, removing those of killed
  // runs of the tree, whether or not it tiers anything.
  if (!dry) work_dir();
  // The whole walk, with its updates of `sizes`, ends before any tiering.
  std::vector<std::string> paths;
  {
    auto scan = candidates();
    while (auto p = scan->next()) paths.push_back(std::move(*p));
  }
  std::vector<TierRecord> result;
  for (const auto& p : paths) {
    if (auto r = tier(p)) result.push_back(std::move(*r));
  }
  return result;
}

void Watcher::run(int64_t interval) {
  const char* mode = dry ? "DRY RUN" : delete_ ? "delete-original" : "keep originals";
  std::cout << "kz9_watch: " << root << " (older than " << base::fixed(older, 0) << "s, every " << interval << "s, "
            << mode << ")\n";
  // A line that did not reach standard output ends the watch, at the
  // banner or after the scan that printed it.
  base::flush_stdout();
  while (true) {
    std::vector<TierRecord> result = scan_once();
    if (!result.empty()) {
      uint64_t in = 0, out = 0;
      for (const auto& r : result) {
        in += r.in_bytes;
        out += r.out_bytes;
      }
      std::cout << "  scan: tiered " << result.size() << " file(s), " << base::group_u(in) << " -> "
                << base::group_u(out) << " B\n";
    }
    base::flush_stdout();
    std::this_thread::sleep_for(std::chrono::seconds(interval));
  }
}

namespace {

// The seconds an --older-than text spells; none for a text that is no age.
std::optional<double> age_seconds(const std::string& text) {
  try {
    return parse_age(text);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

kz9_args::Grammar grammar() {
  using kz9_args::ArgKind;
  const kz9_args::ArgValue none{};
  kz9_args::Grammar g;
  g.prog = "kz9_watch";
  g.args = {
      {"dir", ArgKind::Positional, none, {}, ""},
      {.name = "--older-than",
       .kind = ArgKind::Text,
       .def = std::string("7d"),
       .help = "age threshold: 30m, 12h, 7d, 2w",
       .min = 0,
       .reads = age_seconds,
       .form = "an age",
       .form_hint = "a number of seconds, or one with a unit m, h, d or w: 30m, 12h, 7d, 2w"},
      // A wait of 0 would scan again at once, for ever.
      {.name = "--interval", .kind = ArgKind::Int, .def = int64_t{60}, .min = 1},
      {"--include", ArgKind::Text, none, {}, "comma-separated glob patterns (default: all)"},
      {"--delete-original", ArgKind::Flag, false, {}, ""},
      {"--dry-run", ArgKind::Flag, false, {}, ""},
      {"--once", ArgKind::Flag, false, {}, "single scan, then exit"},
      {"--verify-ledger", ArgKind::Flag, false, {}, ""},
  };
  return g;
}

}  // namespace

int main(const std::vector<std::string>& argv, Seams seams) {
  const kz9_args::Grammar g = grammar();
  const kz9_args::Args a = kz9_args::parse_args(g, std::vector<std::string>(argv.begin() + 1, argv.end()));
  const int64_t interval = a.integer("interval").value_or(60);
  // The parser has read the age (and refused one that is none) before
  // anything is read or scanned.
  Watcher w(a.text("dir"), parse_age(a.text("older_than", "7d")), a.opt_text("include"), a.flag("delete_original"),
            a.flag("dry_run"), std::move(seams));
  if (a.flag("verify_ledger")) {
    bool ok = w.verify_ledger();
    std::cout << "ledger: " << (ok ? "VERIFIED (chain intact)" : "TAMPERED (chain broken)") << "\n" << std::flush;
    return ok ? 0 : 1;
  }
  if (a.flag("once")) {
    w.scan_once();
    w.scan_once();
    return 0;
  }
  w.run(interval);
}

int program_main(int argc, char** argv, Seams seams) {
  std::signal(SIGPIPE, SIG_IGN);
  // Archives are private until they are given their source's mode.
  ::umask(077);
  return base::run_program([&] { return main(std::vector<std::string>(argv, argv + argc), std::move(seams)); });
}

}  // namespace kz9_watch
