// kz9_engines: the kz9 program with its engine modules linked in; kz9
// hands its engine subcommands to it (cli/engines.h).
#include "cli/commands.h"

int main(int argc, char** argv) { return kz9_cli::run_program(argc, argv); }
