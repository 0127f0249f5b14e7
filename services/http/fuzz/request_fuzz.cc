// libFuzzer target: the HTTP request reader on arbitrary byte streams.
#include <cstddef>
#include <cstdint>

#include "services/http/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http_fuzz::read_requests(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
