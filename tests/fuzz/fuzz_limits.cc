// Linked into every fuzz target and its corpus replay. The xz decoder may
// take at most 256 MiB there, so a payload that declares a huge dictionary
// is refused as "corrupt backend stream (MemoryError)" instead of asking
// for gigabytes under the fuzzer's memory limit. (Programs keep no limit:
// a dictionary is only touched as far as the output fills it.)
#include <cstdint>

#include "core/entropy.h"

namespace {

[[maybe_unused]] const bool kLimited = [] {
  base::set_xz_decoder_memlimit(uint64_t{256} << 20);
  return true;
}();

}  // namespace
