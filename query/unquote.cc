/*
 * Strips a cell's outer quotes and collapses doubled ones in a single left-to-right pass.
 */
#include "query/unquote.h"

namespace kz9_query {

std::string _unquote(BytesView cell) {
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return std::string(cell);
  BytesView in = cell.substr(1, cell.size() - 2);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    out += in[i];
    // Skips the pair's second quote, so four in a row give two.
    if (in[i] == '"' && i + 1 < in.size() && in[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace kz9_query
