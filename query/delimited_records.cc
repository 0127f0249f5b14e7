#include "query/delimited_records.h"

namespace kz9_query {

void split_fields(BytesView line, BytesView delim, bool quotes, std::vector<BytesView>& out) {
  out.clear();
  size_t i = 0, n = line.size();
  for (;;) {
    if (quotes && i < n && line[i] == '"') {
      // Find the closing quote: the first '"' that is not doubled.
      size_t k = i + 1;
      for (;;) {
        k = line.find('"', k);
        if (k == BytesView::npos) break;
        if (k + 1 < n && line[k + 1] == '"') {
          k += 2;
          continue;
        }
        break;
      }
      if (k != BytesView::npos) {
        size_t end = k + 1;
        if (end == n) {
          out.push_back(line.substr(i));
          return;
        }
        if (line.compare(end, delim.size(), delim) == 0) {
          out.push_back(line.substr(i, end - i));
          i = end + delim.size();
          continue;
        }
      }
      // Not a well-formed quoted field: an ordinary one.
    }
    size_t d = line.find(delim, i);
    if (d == BytesView::npos) {
      out.push_back(line.substr(i));
      return;
    }
    out.push_back(line.substr(i, d - i));
    i = d + delim.size();
  }
}

}  // namespace kz9_query
