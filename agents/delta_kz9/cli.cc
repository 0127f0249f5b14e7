// The delta_kz9 command line.
#include <sys/stat.h>

#include <csignal>
#include <iostream>

#include "agents/delta_kz9/delta_kz9.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/program.h"

namespace delta_kz9 {
namespace {

using kz9_args::ArgKind;

kz9_args::Grammar grammar() {
  kz9_args::Grammar g;
  g.prog = "delta_kz9";
  g.description = "Delta-Lake-aware KZ-9 cold tiering";
  // One positional shared by all three commands, so run() can read "table" before it looks at
  // which command was given.
  kz9_args::ArgSpec table{"table", ArgKind::Positional, std::monostate{}};
  g.commands = {
      {"tier",
       std::nullopt,
       {table,
        {"--delete-original", ArgKind::Flag, false},
        {"--dry-run", ArgKind::Flag, false},
        {.name = "--row-group", .kind = ArgKind::Int, .def = std::monostate{}, .min = 1}}},
      {"rehydrate", std::nullopt, {table}},
      {"list", std::nullopt, {table}},
  };
  return g;
}

// stat follows links, so a link to a regular file counts; a missing path or a failed stat gives
// false.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int run(const std::vector<std::string>& argv, const StopHook& at_point) {
  kz9_args::Args a = kz9_args::parse_args(grammar(), argv);
  const std::string table = a.text("table");
  if (a.cmd == "list") {
    for (const std::string& p : active_data_files(table)) {
      // Tiered means the archive is there and the Parquet file is not. With both present, as after
      // `tier` without --delete-original, the line says [pq ].
      bool tiered = is_regular(p + KZ9_SUFFIX) && !is_regular(p);
      std::cout << (tiered ? "[kz9] " : "[pq ] ") << p << "\n";
    }
  } else if (a.cmd == "tier") {
    TierOptions o;
    o.delete_original = a.flag("delete_original");
    o.dry_run = a.flag("dry_run");
    // Without --row-group the optional stays empty. The grammar's minimum of 1 keeps a negative
    // number from wrapping in the cast to unsigned.
    if (auto rg = a.integer("row_group")) o.row_group = static_cast<uint64_t>(*rg);  // 1 or more, as declared
    o.at_point = at_point;
    // A data file left untiered (failed verification or conversion, or an
    // archive at its name that may not be recorded) is a failure of the
    // run.
    for (const base::Json& r : tier_table(table, o))
      if (r["action"] == "verify_failed" || r["action"] == "convert_failed" || r["action"] == "not_recorded")
        return 3;
  } else if (a.cmd == "rehydrate") {
    rehydrate(table, print_line, at_point);
  }
  return 0;
}

}  // namespace

int main(const std::vector<std::string>& argv, const StopHook& at_point) {
  // With SIGPIPE ignored, writing to a closed pipe, as in `list` piped into `head`, fails as a
  // stream error and does not kill the process midway through a run.
  std::signal(SIGPIPE, SIG_IGN);
  return base::run_program([&] { return run(argv, at_point); });
}

}  // namespace delta_kz9
