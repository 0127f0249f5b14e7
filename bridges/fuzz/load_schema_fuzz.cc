// libFuzzer target: load_schema on arbitrary input.
#include <cstddef>
#include <cstdint>

#include "bridges/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bridges_fuzz::load_schema_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
