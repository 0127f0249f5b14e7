// libFuzzer target: any UTF-8 text as NDJSON must encode and decode to
// exactly its bytes (other inputs are skipped: the encoder refuses them
// before it looks at a line).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "codecs/ndjson_shred/fuzz/limits.h"
#include "codecs/ndjson_shred/shred_json.h"
#include "core/lines.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ndjson_shred_fuzz::set_fuzz_limits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::BytesView text(reinterpret_cast<const char*>(data), size);
  if (!base::is_valid_utf8(text)) return 0;
  base::SplitLines split = base::split_lines(text);
  kz9::LinesResult r = ndjson_shred_codec::ShredJSON().encode_lines(split.lines, split.trailing_nl);
  if (ndjson_shred_codec::ShredJSON().decode(r.streams) != text) {
    std::fprintf(stderr, "round trip mismatch\n");
    std::abort();
  }
  return 0;
}
