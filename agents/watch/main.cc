// The kz9_watch program.
#include "agents/watch/watch.h"

int main(int argc, char** argv) { return kz9_watch::program_main(argc, argv); }
