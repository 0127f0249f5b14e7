// kz9 integrity INPUT: check the SHA-256 trailer of a container.
#include "cli/subcommand.h"
#include "container/inspect/integrity.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  kz9::_cli_integrity(a.text("input"));
  return 0;
}

}  // namespace

CommandRow integrity_command() {
  return {{"integrity", "verify the embedded SHA-256 integrity trailer of a .kz9", {pos("input")}}, run};
}

}  // namespace kz9_cli
