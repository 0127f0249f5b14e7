// Fuzz target: opening a bundle (stream directory and manifest) from any
// bytes. A rejected file must raise one of the system's errors; anything
// else (a crash, a hang, another exception) is a finding. An opened
// bundle's entries are read as well.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bundle/bundle.h"
#include "core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes live in an anonymous memory file, reached by path.
  int fd = ::memfd_create("bundle", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    kz9_bundle::Bundle b(path);
    for (size_t i = 0; i < b.manifest().size(); ++i) {
      try {
        (void)b.entry(i);
      } catch (const base::Error&) {
      }
    }
  } catch (const base::Error&) {
  }
  ::close(fd);
  return 0;
}
