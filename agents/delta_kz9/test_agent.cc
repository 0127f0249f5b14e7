// delta_kz9 with stop points, for the tests that end a run abruptly.
// DELTA_KZ9_STOP_AT names the point (see StopHook); the process sends
// itself SIGKILL there.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agents/delta_kz9/delta_kz9.h"

int main(int argc, char** argv) {
  const char* at = std::getenv("DELTA_KZ9_STOP_AT");
  std::string point = at ? at : "";
  auto hook = [&](std::string_view p) {
    if (p == point) ::kill(::getpid(), SIGKILL);
  };
  return delta_kz9::main(std::vector<std::string>(argv + 1, argv + argc), hook);
}
