// The kz9_bundle program.
#include <csignal>
#include <string>
#include <vector>

#include "bundle/bundle.h"

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  return kz9_bundle::main_program(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
