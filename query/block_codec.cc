#include "query/block_codec.h"

#include <algorithm>

#include "core/errors.h"

namespace kz9_query {

Bytes _block_payload(BytesView block, uint64_t group, uint64_t column) {
  try {
    return _block_decompress(block);
  } catch (const base::ValueError& e) {
    std::string why = e.what();
    const std::string prefix = "corrupt block: ";
    if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
    throw base::KZ9Error("corrupt block (row group " + std::to_string(group) + ", column " + std::to_string(column) +
                         "): " + why);
  }
}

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

}  // namespace kz9_query
