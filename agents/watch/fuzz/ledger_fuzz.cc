// libFuzzer target: the watch-ledger verifier on arbitrary files.
#include <cstddef>
#include <cstdint>

#include "agents/watch/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kz9_watch_fuzz::verify_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
