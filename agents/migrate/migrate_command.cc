// The handler of kz9 migrate (its row is cli/cmd_migrate.cc): the bulk
// migrator with its own defaults but for --workers. Linked into kz9, where
// it registers itself (cli/engines.h).
#include "agents/migrate/migrate.h"
#include "cli/engines.h"

namespace {

// kz9 migrate SRC DST [--workers N].
int run_migrate(kz9_cli::Args& a, const kz9_cli::CommonSetup&) {
  kz9_migrate::default_encode_workers();
  std::vector<std::string> mv{"kz9_migrate", a.text("src"), a.text("dst")};
  if (auto w = a.integer("workers")) {  // at least 1, as the grammar bounds it
    mv.push_back("--workers");
    mv.push_back(std::to_string(*w));
  }
  kz9_migrate::main(mv);
  return 0;
}

const bool registered = [] {
  kz9_cli::register_command("migrate", run_migrate);
  return true;
}();

}  // namespace
