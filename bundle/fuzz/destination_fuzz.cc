// Fuzz target: the destination rule of extraction. Input: the output
// directory, one 0x01 byte, then the entry name. An accepted name must
// give an absolute, normal path strictly below the output directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bundle/bundle.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\x01');
  if (cut == std::string::npos) return 0;
  const std::string outdir = in.substr(0, cut), name = in.substr(cut + 1);
  if (outdir.find('\0') != std::string::npos) return 0;
  const auto dest = kz9_bundle::destination(outdir, name);
  if (!dest) return 0;
  std::string prefix = base::abspath(outdir);
  if (prefix.rfind("//", 0) == 0) prefix.erase(0, 1);  // "//" is "/" here
  if (prefix.back() != '/') prefix += '/';
  if (dest->size() <= prefix.size() || dest->compare(0, prefix.size(), prefix) != 0) std::abort();
  if (base::normpath(*dest) != *dest) std::abort();
  const std::string below = "/" + dest->substr(prefix.size()) + "/";
  if (below.find("/../") != std::string::npos || below.find("/./") != std::string::npos ||
      below.find("//") != std::string::npos || name.find('\0') != std::string::npos)
    std::abort();
  return 0;
}
