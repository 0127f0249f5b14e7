// The kz9_media program: the media command line on the process arguments.
#include <iostream>
#include <new>

#include "apps/media/cli.h"
#include "core/errors.h"

int main(int argc, char** argv) {
  try {
    return kz9_media::cli(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const base::Error& e) {
    std::cerr << "error: " << e.kind() << ": " << e.display() << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "error: MemoryError: out of memory\n";
  }
  return 1;
}
