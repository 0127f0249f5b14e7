#include "codecs/ndjson_derive/tape_replay.h"

namespace ndjson_derive_codec {

std::vector<base::BytesView> column_slices(base::BytesView index, base::BytesView values) {
  size_t ipos = 0;
  auto next = [&] {
    auto [v, after] = base::decode_varint(index, ipos);
    ipos = after;
    return v;
  };
  // Counts and lengths are read at the varint's full width, so a damaged
  // one never wraps to a small number.
  std::vector<base::Varint> lens;
  for (base::Varint nc = next(); nc > 0; --nc) lens.push_back(next());
  std::vector<base::BytesView> slices(lens.size());
  base::Varint off = 0;  // at most UINT64_MAX
  for (size_t c = 0; c < lens.size(); ++c) {
    const base::Varint n = lens[c];
    if (off < values.size()) {
      const size_t o = static_cast<size_t>(off);
      slices[c] = values.substr(o, n > values.size() - o ? values.size() - o : static_cast<size_t>(n));
    }
    const base::Varint step = n + (c + 1 < lens.size() ? 1 : 0);
    off = step > UINT64_MAX - off ? UINT64_MAX : off + step;
  }
  return slices;
}

}  // namespace ndjson_derive_codec
