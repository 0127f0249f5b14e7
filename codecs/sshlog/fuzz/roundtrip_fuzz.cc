// libFuzzer target: any bytes as a log must encode and decode exactly.
#include <cstddef>
#include <cstdint>

#include "codecs/sshlog/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sshlog_fuzz::roundtrip_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
