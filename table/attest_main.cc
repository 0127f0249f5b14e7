// The kz9_attest program: attest a table, optionally with a report and a
// time stamp.
#include <string>
#include <vector>

#include "table/attest.h"

int main(int argc, char** argv) { return kz9_attest::run_program(std::vector<std::string>(argv + 1, argv + argc)); }
