// sqlarchiver with stop points, for the tests that end a run abruptly.
// SQLARCHIVER_STOP_AT names the point ("compress", "deleted", "ledger");
// SQLARCHIVER_STOP_MODE is "kill" (SIGKILL to itself) or "wait:<dir>"
// (creates <dir>/stopped, then waits until <dir>/go exists).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "agents/sqlarchiver/archiver.h"

int main(int argc, char** argv) {
  const char* at = std::getenv("SQLARCHIVER_STOP_AT");
  const char* mode = std::getenv("SQLARCHIVER_STOP_MODE");
  std::string point = at ? at : "", how = mode ? mode : "kill";
  bool done = false;
  auto hook = [&](std::string_view p) {
    if (done || p != point) return;
    done = true;
    if (how == "kill") ::kill(::getpid(), SIGKILL);
    if (how.rfind("wait:", 0) == 0) {
      std::string dir = how.substr(5);
      std::ofstream(dir + "/stopped") << "1";
      for (int i = 0; i < 6000 && ::access((dir + "/go").c_str(), F_OK) != 0; ++i) ::usleep(10000);
    }
  };
  return sqlarchiver::main(std::vector<std::string>(argv + 1, argv + argc), hook);
}
