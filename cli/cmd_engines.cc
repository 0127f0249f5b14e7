// The engine subcommands (brightfold-ai, audit, media, condition-monitor,
// risk-tape, evidence-capsule): every word after the subcommand goes to
// the engine bound by engines.h.
#include "cli/engines.h"
#include "cli/subcommand.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  return run_engine_subcommand(a.cmd, a.list("rest").value_or(std::vector<std::string>{})).value_or(0);
}

}  // namespace

CommandRow engine_command(const std::string& name, const std::string& help, const std::string& rest_help) {
  return {{name, help, {rest(rest_help)}}, run, /*setup=*/false};
}

CommandRow outside_engine_command(const std::string& name, const std::string& help, const std::string& rest_help) {
  CommandRow row = engine_command(name, help, rest_help);
  row.grammar.hidden = true;
  return row;
}

}  // namespace kz9_cli
