#include "codecs/qcsv/block_codec.h"

#include <algorithm>

namespace qcsv_codec {

std::vector<Bytes> _compress_many(const std::vector<Bytes>& payloads, int preset, BlockPool* pool,
                                  const std::string& backend) {
  std::vector<Bytes> out(payloads.size());
  if (!pool || payloads.size() <= 1) {
    for (size_t i = 0; i < payloads.size(); ++i) out[i] = _block_compress(payloads[i], preset, backend);
    return out;
  }
  // Largest payloads first keeps the workers evenly busy; each result lands
  // at its own position, so the order of completion does not matter.
  std::vector<size_t> order(payloads.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return payloads[a].size() > payloads[b].size(); });
  pool->run(order.size(), [&](size_t k) {
    size_t i = order[k];
    out[i] = _block_compress(payloads[i], preset, backend);
  });
  return out;
}

}  // namespace qcsv_codec
