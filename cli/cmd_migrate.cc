// kz9 migrate SRC DST: a folder of files compressed to verified containers
// by the bulk migrator, with its own defaults but for --workers.
#include "agents/migrate/migrate.h"
#include "cli/subcommand.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  kz9_migrate::default_encode_workers();
  std::vector<std::string> mv{"kz9_migrate", a.text("src"), a.text("dst")};
  if (auto w = a.integer("workers"); w && *w != 0) {
    mv.push_back("--workers");
    mv.push_back(std::to_string(*w));
  }
  kz9_migrate::main(mv);
  return 0;
}

}  // namespace

CommandRow migrate_command() {
  return {{"migrate", "bulk-compress a folder of files to KZ-9, verified", {pos("src"), pos("dst"), integer("--workers")}},
          run};
}

}  // namespace kz9_cli
