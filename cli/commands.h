// The kz9 program: parse the arguments, run one subcommand branch, turn
// its outcome into the process status.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"

namespace kz9_cli {

// Parses `argv` (without the program name) and runs the chosen branch.
// Returns the status of the branches that hand one back (engines, fetch)
// and 0 for a branch that completes. Errors and ExitRequests pass.
int kz9_main(const std::vector<std::string>& argv);

// The program entry: kz9_main with every error caught. An ExitRequest ends
// with its status; any other error prints one "error: " line on standard
// error and ends with status 1.
int run_program(int argc, char** argv);

// The three values of the shared setup step: delimiter with its escapes
// resolved, quote-aware flag, backend id.
struct CommonSetup {
  std::string delimiter = ",";
  bool quote_aware = false;
  int backend = 0;
};
CommonSetup shared_setup(const Args& args);

}  // namespace kz9_cli
