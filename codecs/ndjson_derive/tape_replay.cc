#include "codecs/ndjson_derive/tape_replay.h"

namespace ndjson_derive_codec {

std::vector<base::BytesView> column_slices(base::BytesView index, base::BytesView values) {
  size_t ipos = 0;
  auto next = [&] {
    auto [v, after] = kz9_core::decode_varint(index, ipos);
    ipos = after;
    return v;
  };
  std::vector<uint64_t> lens;
  for (uint64_t nc = next(); nc > 0; --nc) lens.push_back(next());
  std::vector<base::BytesView> slices(lens.size());
  uint64_t off = 0;
  for (size_t c = 0; c < lens.size(); ++c) {
    const uint64_t n = lens[c];
    if (off < values.size()) {
      const size_t o = static_cast<size_t>(off);
      slices[c] = values.substr(o, n > values.size() - o ? values.size() - o : static_cast<size_t>(n));
    }
    const uint64_t gap = c + 1 < lens.size() ? 1 : 0;
    const uint64_t step = n > UINT64_MAX - gap ? UINT64_MAX : n + gap;
    off = step > UINT64_MAX - off ? UINT64_MAX : off + step;
  }
  return slices;
}

}  // namespace ndjson_derive_codec
