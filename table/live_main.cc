// The kz9_live program: a line stream on standard input into a table.
#include <string>
#include <vector>

#include "table/live.h"

int main(int argc, char** argv) { return kz9_live::run_program(std::vector<std::string>(argv + 1, argv + argc)); }
