// kz9_watch built with its fault points: when KZ9_WATCH_STOP_AT names a
// point, the process stops itself there (SIGSTOP) so that a test can kill
// it at exactly that moment.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "agents/watch/watch.h"

int main(int argc, char** argv) {
  kz9_watch::set_fault_hook([](const char* point) {
    const char* want = std::getenv("KZ9_WATCH_STOP_AT");
    if (!want || std::strcmp(want, point) != 0) return;
    std::raise(SIGSTOP);
  });
  return kz9_watch::program_main(argc, argv);
}
