// The sqlarchiver program.
#include "agents/sqlarchiver/archiver.h"

// Drops argv[0], so the archiver receives only the arguments.
int main(int argc, char** argv) { return sqlarchiver::main(std::vector<std::string>(argv + 1, argv + argc)); }
