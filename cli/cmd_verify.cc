// kz9 verify DOMAIN INPUT: prove that a codec rebuilds a file exactly.
#include "cli/subcommand.h"
#include "container/inspect/verify.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup& setup) {
  kz9::verify(a.text("domain"), a.text("input"), a.opt_text("templates"), preset_of(a), a.integer("max_lines"),
              setup.delimiter, setup.quote_aware);
  return 0;
}

}  // namespace

CommandRow verify_command() {
  Subcommand c{"verify", std::string("encode a file with one codec and decode it again in memory, writing nothing"), {choice_pos("domain", domain_choices(false)), pos("input")}};
  add_common(c.args);
  return {c, run};
}

}  // namespace kz9_cli
