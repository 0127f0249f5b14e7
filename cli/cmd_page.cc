// kz9 page INPUT [OUTPUT]: a browsable HTML page of a file or container
// (not part of this build yet: its handler calls the pending stub).
#include "cli/pending.h"
#include "cli/subcommand.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  pending::page(a.text("input"), a.opt_text("output"), a.opt_text("title"), a.opt_text("subtitle"));
  return 0;
}

}  // namespace

CommandRow page_command() {
  return {{"page",
           "build a brightfold-database .html from a source file or .kz9",
           {pos("input"), opt_pos("output"), text("--title"), text("--subtitle")}},
          run};
}

}  // namespace kz9_cli
