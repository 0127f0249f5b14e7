// Test helper: publishes TARGET COUNT times with durable atomic
// publication, alternating two contents of different sizes, so that a test
// can kill it at any moment and then find the old or a new file, whole.
//   kz9_core_publish TARGET COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/program.h"

int main(int argc, char** argv) {
  const char* usage = "usage: kz9_core_publish TARGET COUNT\n";
  if (auto status = base::answer_usage(argc, argv, 2, usage)) return *status;
  if (argc != 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string target = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const base::Bytes contents[2] = {base::Bytes(1 << 20, 'a') + "end-a\n", base::Bytes(300000, 'b') + "end-b\n"};
  try {
    for (long i = 0; i < count; ++i)
      base::write_file_atomic(target, contents[i % 2], base::Durability::kDurable);
  } catch (const base::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
