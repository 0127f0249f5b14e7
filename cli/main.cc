// The kz9 program.
#include "cli/commands.h"

int main(int argc, char** argv) { return kz9_cli::run_program(argc, argv); }
