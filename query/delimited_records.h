// Which lines of a table are single-line records.
#pragma once

#include <algorithm>

#include "core/bytes.h"

namespace qcsv_codec {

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

 private:
  bool on_;            // quote awareness
  bool open_ = false;  // inside a record spanning lines
};

}  // namespace qcsv_codec
