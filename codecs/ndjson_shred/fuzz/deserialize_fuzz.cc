// libFuzzer target: the stand-alone frame reader on arbitrary bytes, and
// the decoder on whatever stream set it yields.
#include <cstddef>
#include <cstdint>

#include "codecs/ndjson_shred/framing.h"
#include "codecs/ndjson_shred/fuzz/limits.h"
#include "codecs/ndjson_shred/shred_json.h"
#include "core/errors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ndjson_shred_fuzz::set_fuzz_limits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::StreamSet streams = ndjson_shred_codec::deserialize(base::BytesView(reinterpret_cast<const char*>(data), size));
    ndjson_shred_codec::ShredJSON().decode(streams);
  } catch (const base::Error&) {
  }
  return 0;
}
