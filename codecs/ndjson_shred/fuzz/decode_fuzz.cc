// libFuzzer target: ShredJSON::decode on arbitrary stream sets. The pieces
// of the input between 0xFE bytes become the seven streams in their order;
// fewer pieces leave the later streams missing. Every outcome must be a
// result or one of the system's own errors.
#include <cstddef>
#include <cstdint>

#include "codecs/ndjson_shred/fuzz/limits.h"
#include "codecs/ndjson_shred/shred_json.h"
#include "core/errors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ndjson_shred_fuzz::set_fuzz_limits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::BytesView in(reinterpret_cast<const char*>(data), size);
  base::StreamSet streams;
  size_t start = 0;
  for (const char* name : ndjson_shred_codec::STREAM_NAMES) {
    if (start > in.size()) break;
    size_t sep = in.find('\xfe', start);
    size_t end = sep == base::BytesView::npos ? in.size() : sep;
    streams.set(name, base::Bytes(in.substr(start, end - start)));
    start = end + 1;
  }
  try {
    ndjson_shred_codec::ShredJSON().decode(streams);
  } catch (const base::Error&) {
  }
  return 0;
}
