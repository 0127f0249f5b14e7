// lakehouse_gate serve ROOT [--host H] [--port P] [--cache DIR] [--max-cache-mb N]
// lakehouse_gate tier ROOT [--row-group N]
#include <malloc.h>

#include <iostream>

#include "core/program.h"
#include "core/resources.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

int main(int argc, char** argv) {
  // Conversions run on the request threads, each on a thread of its own:
  // with an allocator arena per thread, the memory every conversion freed
  // would stay held in its arena, and the service's memory would grow
  // with the threads that ever converted rather than with the
  // conversions running now. One arena per core the conversions may use.
  ::mallopt(M_ARENA_MAX, static_cast<int>(base::usable_cores()));
  return base::run_program(
      [&] { return lakehouse_gate::lakehouse_gate_main(std::vector<std::string>(argv + 1, argv + argc)); });
}
