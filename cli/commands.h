// The kz9 program: parse the arguments, run the subcommand's row of the
// command table (subcommand.h), turn its outcome into the process status.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/subcommand.h"

namespace kz9_cli {

// Parses `argv` (without the program name) and runs the chosen subcommand
// (after the shared setup step where its row asks for it). Returns the
// handler's status. Errors, ExitRequests and refused proofs pass.
int kz9_main(const std::vector<std::string>& argv);

// The program entry: kz9_main with every error caught. An ExitRequest ends
// with its status, a refused proof with its lines and status 2; any other
// error prints one "error: " line on standard error and ends with status 1.
// Output that could not be written to standard output ends with "error:
// cannot write standard output: <reason>" and status 1 (or the command's
// own one).
int run_program(int argc, char** argv);

}  // namespace kz9_cli
