// libFuzzer target: the stream-directory entry point (three readings compared) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "container/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kz9_fuzz::configure_limits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kz9_fuzz::stream_directory_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
