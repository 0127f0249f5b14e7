// How the lines of a delimited table become records and cells: which
// lines are records of their own, and how one line splits into cells.
// The table codecs and the query layer cut records the same way.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

// How records run across lines when quote awareness is on.
enum class RecordRule {
  // A line with an odd number of '"' opens a record that runs until the
  // next line with an odd number (tables written before the CSV rule).
  line_parity,
  // As a CSV reader reads them: a '"' opens a quoted field only at the
  // start of a field (the start of a record or right after a delimiter);
  // inside it '""' is a quote and the next lone '"' closes it; a line that
  // ends inside a quoted field continues on the next line. A '"' anywhere
  // else (`5" screen`) is an ordinary byte.
  csv,
};

// Decides which lines are single-line records: with quote awareness on,
// the lines of a record spanning lines (by `rule`) are not, and all of
// them are kept verbatim. Shared by the table codecs so both cut records
// the same way.
class RecordTracker {
 public:
  explicit RecordTracker(bool on, RecordRule rule = RecordRule::line_parity, BytesView delim = ",")
      : on_(on && (rule != RecordRule::csv || !delim.empty())), rule_(rule), delim_(delim) {}
  // Feed lines in order; true when `line` is a record of its own.
  bool single(BytesView line) {
    if (!on_) return true;
    const bool was_open = open_;
    if (rule_ == RecordRule::csv) {
      open_ = csv_ends_open(line, open_);
    } else if ((std::count(line.begin(), line.end(), '"') & 1) != 0) {
      open_ = !open_;
    }
    opened_ |= open_;
    return !was_open && !open_;
  }
  // True while the lines fed so far end inside a record spanning lines.
  bool open() const { return open_; }
  // True once some line has opened a record spanning lines.
  bool opened() const { return opened_; }
  // With the CSV rule, after a line that ends inside a quoted field: the
  // offset in that line of the field's opening quote, or npos when the
  // field was opened on an earlier line.
  size_t open_quote() const { return open_quote_; }

 private:
  // Whether `line` ends inside a quoted field, when it starts inside one
  // (`in_quotes`) or at the start of a record.
  bool csv_ends_open(BytesView line, bool in_quotes);

  bool on_;              // quote awareness
  RecordRule rule_;
  std::string delim_;    // field separator (CSV rule)
  bool open_ = false;    // inside a record spanning lines
  bool opened_ = false;  // some record spanned lines
  size_t open_quote_ = BytesView::npos;
};

// Splits one line (no "\n", final CR already removed) into its cells,
// views into `line`. A field that starts with '"' and whose closing quote
// (the first '"' not doubled) is followed by the delimiter or the line end
// is one cell, delimiters inside included; any other field runs to the
// next delimiter. `quotes` false turns quoted fields off.
void split_fields(BytesView line, BytesView delim, bool quotes, std::vector<BytesView>& out);

}  // namespace kz9_query
