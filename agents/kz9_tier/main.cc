// The kz9_tier program.
#include "agents/kz9_tier/tier.h"

int main(int argc, char** argv) { return kz9_tier::program_main(argc, argv); }
