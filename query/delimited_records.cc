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

bool RecordTracker::csv_ends_open(BytesView line, bool in_quotes) {
  // Most lines of most tables hold no quote at all.
  if (!in_quotes && line.find('"') == BytesView::npos) return false;
  open_quote_ = BytesView::npos;
  const size_t n = line.size();
  size_t i = 0;  // at the start of a field, or inside quotes
  for (;;) {
    if (in_quotes) {
      size_t k = line.find('"', i);
      for (; k != BytesView::npos && k + 1 < n && line[k + 1] == '"'; k = line.find('"', k + 2)) {
      }
      if (k == BytesView::npos) return true;
      in_quotes = false;
      open_quote_ = BytesView::npos;
      i = k + 1;  // the rest of the field is ordinary bytes
    } else if (i < n && line[i] == '"') {
      in_quotes = true;
      open_quote_ = i++;
      continue;
    }
    size_t d = line.find(delim_, i);
    if (d == BytesView::npos) return false;
    i = d + delim_.size();
  }
}

}  // namespace kz9_query
