// The kz9_migrate program.
#include "agents/migrate/migrate.h"

int main(int argc, char** argv) { return kz9_migrate::program_main(argc, argv); }
