// kz9 migrate SRC DST: a folder of files compressed to containers (not
// part of this build yet: its handler calls the pending stub).
#include "cli/pending.h"
#include "cli/subcommand.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  std::vector<std::string> mv{"kz9_migrate", a.text("src"), a.text("dst")};
  if (auto w = a.integer("workers"); w && *w != 0) {
    mv.push_back("--workers");
    mv.push_back(std::to_string(*w));
  }
  pending::migrate_main(mv);
  return 0;
}

}  // namespace

CommandRow migrate_command() {
  return {{"migrate", "bulk-compress a folder of files to KZ-9, verified", {pos("src"), pos("dst"), integer("--workers")}},
          run};
}

}  // namespace kz9_cli
