// kz9_migrate with the test codecs: the worker program of the process-mode
// tests.
#include "agents/migrate/migrate.h"
#include "agents/migrate/test_codecs.h"

int main(int argc, char** argv) { return kz9_migrate::program_main(argc, argv, kz9_migrate::testing::factory()); }
