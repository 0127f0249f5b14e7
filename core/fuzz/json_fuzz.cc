// libFuzzer target: core_fuzz::json_one on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "core/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core_fuzz::json_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
