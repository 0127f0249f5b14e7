// kz9 info INPUT: codec, schema, row groups and integrity of a container.
#include "cli/subcommand.h"
#include "container/inspect/info.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  kz9::_cli_info(a.text("input"));
  return 0;
}

}  // namespace

CommandRow info_command() {
  return {{"info", "show codec, schema, row-groups and integrity status of a .kz9", {pos("input")}}, run};
}

}  // namespace kz9_cli
