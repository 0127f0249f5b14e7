// How the lines of a delimited table become records and cells: which
// lines are records of their own, and how one line splits into cells.
// The table codecs and the query layer cut records the same way.
#pragma once

#include <algorithm>
#include <vector>

#include "core/bytes.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

// Decides which lines are single-line records: with quote awareness a line
// with an odd number of '"' opens a record that runs until the next line
// with an odd number; all lines of such a record are kept verbatim. Shared
// by the table codecs so both cut records the same way.
class RecordTracker {
 public:
  explicit RecordTracker(bool on) : on_(on) {}
  // Feed lines in order; true when `line` is a record of its own.
  bool single(BytesView line) {
    if (!on_) return true;
    bool odd = (std::count(line.begin(), line.end(), '"') & 1) != 0;
    if (open_) {
      if (odd) open_ = false;
      return false;
    }
    if (odd) {
      open_ = true;
      return false;
    }
    return true;
  }
  // True while the lines fed so far end inside a record spanning lines.
  bool open() const { return open_; }

 private:
  bool on_;            // quote awareness
  bool open_ = false;  // inside a record spanning lines
};

// Splits one line (no "\n", final CR already removed) into its cells,
// views into `line`. A field that starts with '"' and whose closing quote
// (the first '"' not doubled) is followed by the delimiter or the line end
// is one cell, delimiters inside included; any other field runs to the
// next delimiter. `quotes` false turns quoted fields off.
void split_fields(BytesView line, BytesView delim, bool quotes, std::vector<BytesView>& out);

}  // namespace kz9_query
