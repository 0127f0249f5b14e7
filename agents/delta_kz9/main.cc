// The delta_kz9 program.
#include "agents/delta_kz9/delta_kz9.h"

// Hands the arguments, without the program name, to delta_kz9::main, whose result becomes the exit
// status.
int main(int argc, char** argv) { return delta_kz9::main(std::vector<std::string>(argv + 1, argv + argc)); }
