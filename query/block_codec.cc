/*
 * Wraps the entropy module's block functions with what a query needs: errors that name the row
 * group and column, row counts held against the meta record, and compression spread over a pool. A
 * reader gets a payload from _block_payload, then checks its cell count with check_group_rows or
 * reports a disagreement through cell_count_mismatch.
 */
#include "query/block_codec.h"

#include <algorithm>

#include "core/errors.h"

namespace kz9_query {

namespace {

std::string block_name(uint64_t group, uint64_t column) {
  return "corrupt block (row group " + std::to_string(group) + ", column " + std::to_string(column) + "): ";
}

}  // namespace

Bytes _block_payload(BytesView block, uint64_t group, uint64_t column, bool checked) {
  // An empty block has no method byte to look at and goes straight to the decoder.
  if (checked && !block.empty()) {
    const uint8_t method = static_cast<uint8_t>(block[0]);
    if (method == base::BLOCK_STORED_UNCHECKED || method == base::BLOCK_LZMA2_UNCHECKED ||
        method == base::BLOCK_ZSTD_UNCHECKED)
      throw base::KZ9Error(block_name(group, column) + "an unchecked block (method " + std::to_string(method) +
                           ") in an archive of checked blocks");
  }
  try {
    return _block_decompress(block);
  } catch (const base::ValueError& e) {
    std::string why = e.what();
    // The decoder's text may start with the same words; they are cut so that they don't appear
    // twice after block_name.
    const std::string prefix = "corrupt block: ";
    if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
    throw base::KZ9Error(block_name(group, column) + why);
  }
}

void check_group_rows(const kz9::MetaRecord& m, uint64_t group, uint64_t column, uint64_t cells) {
  // (The meta's row-group count is that of its stored rows in groups of
  // its size, checked where it is parsed: every group it holds is here.)
  const uint64_t stored = m.n_struct + (m.header ? 1 : 0);
  // Rounds up without a sum that could overflow. 9 rows and a header with rg 4 give 10 stored rows
  // and 3 groups; group 2 then holds min(4, 10 - 8) = 2.
  const uint64_t groups = m.rg == 0 ? 0 : stored / m.rg + (stored % m.rg != 0);
  // A group past the end should hold 0 rows; testing that first keeps the unsigned subtraction
  // from wrapping.
  const uint64_t rows = group < groups ? std::min(m.rg, stored - group * m.rg) : 0;
  if (cells == rows) return;
  throw base::KZ9Error(block_name(group, column) + "row group holds the wrong number of rows (" +
                       std::to_string(cells) + (cells == 1 ? " cell" : " cells") + "; the meta says " +
                       std::to_string(rows) + ")");
}

void cell_count_mismatch(uint64_t group, uint64_t column, uint64_t cells, uint64_t other_column,
                         uint64_t other_cells) {
  throw base::KZ9Error(block_name(group, column) + "inconsistent cell counts within a row group (" +
                       std::to_string(cells) + (cells == 1 ? " cell" : " cells") + "; column " +
                       std::to_string(other_column) + " has " + std::to_string(other_cells) + ")");
}

std::vector<Bytes> _compress_many(const std::vector<Bytes>& payloads, int preset, BlockPool* pool,
                                  const std::string& backend) {
  // Sized before the workers start, so each writes its own element and none moves.
  std::vector<Bytes> out(payloads.size());
  if (!pool || payloads.size() <= 1) {
    for (size_t i = 0; i < payloads.size(); ++i) out[i] = _block_compress(payloads[i], preset, backend);
    return out;
  }
  // Largest payloads first keeps the workers evenly busy; each result lands
  // at its own position, so the order of completion does not matter.
  std::vector<size_t> order(payloads.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only the indices are sorted; the payloads stay where they are.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return payloads[a].size() > payloads[b].size(); });
  pool->run(order.size(), [&](size_t k) {
    size_t i = order[k];
    out[i] = _block_compress(payloads[i], preset, backend);
  });
  return out;
}

}  // namespace kz9_query
