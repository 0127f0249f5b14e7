// kz9 bench DOMAIN INPUT: a codec's ratio and speed beside the peers.
#include <iostream>

#include "cli/subcommand.h"
#include "container/inspect/bench.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup& setup) {
  std::cout << kz9::bench(a.text("domain"), a.text("input"), a.opt_text("templates"), preset_of(a),
                          a.integer("max_lines"), setup.delimiter, setup.quote_aware);
  std::cout.flush();
  return 0;
}

}  // namespace

CommandRow bench_command() {
  Subcommand c{"bench", std::string("size of a file's KZ-9 container against general-purpose compressors (proven, writes nothing)"), {choice_pos("domain", domain_choices(false)), pos("input")}};
  add_common(c.args);
  return {c, run};
}

}  // namespace kz9_cli
