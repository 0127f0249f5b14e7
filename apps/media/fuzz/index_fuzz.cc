// libFuzzer target: the media container's index reading (see fuzz_entries.h).
#include <cstddef>
#include <cstdint>

#include "apps/media/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  media_fuzz::index_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
