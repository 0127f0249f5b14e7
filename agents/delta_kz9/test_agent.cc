// delta_kz9 with stop points, for the tests that end a run abruptly or
// change a link while it works.
// DELTA_KZ9_STOP_AT names the point (see StopHook); the process sends
// itself SIGKILL there.
// DELTA_KZ9_RELINK_AT names a point at which the entry DELTA_KZ9_RELINK (a
// link or a file) is replaced by a link holding DELTA_KZ9_RELINK_TO, made
// beside it and renamed over it as a peer would; the first time the point
// is reached, and the run goes on.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agents/delta_kz9/delta_kz9.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string stop_at = env("DELTA_KZ9_STOP_AT");
  const std::string relink_at = env("DELTA_KZ9_RELINK_AT");
  const std::string link = env("DELTA_KZ9_RELINK");
  const std::string to = env("DELTA_KZ9_RELINK_TO");
  bool relinked = false;
  auto hook = [&](std::string_view p) {
    if (p == stop_at) ::kill(::getpid(), SIGKILL);
    if (p == relink_at && !relinked) {
      relinked = true;
      const std::string fresh = link + ".relinking";
      if (::symlink(to.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
        ::perror("relink");
        ::_exit(99);
      }
    }
  };
  return delta_kz9::main(std::vector<std::string>(argv + 1, argv + argc), hook);
}
