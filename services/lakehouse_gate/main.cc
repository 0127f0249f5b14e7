// lakehouse_gate serve ROOT [--host H] [--port P] [--cache DIR] [--max-cache-mb N]
// lakehouse_gate tier ROOT [--row-group N]
#include <iostream>

#include "core/program.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

int main(int argc, char** argv) {
  return base::run_program(
      [&] { return lakehouse_gate::lakehouse_gate_main(std::vector<std::string>(argv + 1, argv + argc)); });
}
