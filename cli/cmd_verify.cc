// kz9 verify DOMAIN INPUT: encode a file with one codec and decode it again
// in memory, writing nothing; one summary line (container/inspect/verify.h),
// status 2 when the decode differs.
#include <iostream>

#include "cli/subcommand.h"
#include "container/inspect/verify.h"
#include "core/files.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup& setup) {
  const std::string domain = a.text("domain"), input = a.text("input");
  const kz9::VerifyResult r = kz9::verify(domain, input, a.opt_text("templates"), preset_of(a),
                                          a.integer("max_lines"), setup.delimiter, setup.quote_aware);
  std::cout << "[" << domain << "] " << base::base_name(input) << ": original=" << r.original << "  kz9=" << r.kz9
            << "  LOSSLESS=" << (r.lossless ? "True" : "False") << "\n";
  if (!r.lossless && r.first_diff) std::cout << *r.first_diff << "\n";
  std::cout.flush();
  return r.lossless ? 0 : 2;
}

}  // namespace

CommandRow verify_command() {
  Subcommand c{"verify", std::string("encode a file with one codec and decode it again in memory, writing nothing"), {choice_pos("domain", domain_choices(false)), pos("input")}};
  add_common(c.args);
  return {c, run};
}

}  // namespace kz9_cli
