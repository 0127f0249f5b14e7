#include "codecs/qcsv/queryable_columnar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/decode_buffer.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/varint.h"
#include "query/block_codec.h"
#include "query/bloom.h"
#include "query/decode_out.h"
#include "query/delimited_records.h"
#include "query/engine.h"
#include "query/groups_ahead.h"
#include "query/line_readers.h"
#include "query/meta_head.h"
#include "query/number_grammar.h"
#include "query/type_codes.h"
#include "query/zone_map.h"

namespace qcsv_codec {

using base::Bytes;
using base::BytesView;
using base::append_varint;
using namespace kz9_query;  // the query library's block, zone-map and engine helpers

namespace {

// meta flag bits
constexpr uint8_t F_HEADER = 1;       // stored row 0 is a header row
constexpr uint8_t F_QUOTE_AWARE = 2;  // multi-line quoted records were recognised
constexpr uint8_t F_BLOOM = 4;        // "bloom" holds filters
constexpr uint8_t F_CR_DEFAULT = 8;   // stored rows end with CR unless listed in "cr"
constexpr uint8_t F_CSV_RECORDS = 16; // with F_QUOTE_AWARE: records span lines by the CSV rule, not by line parity
constexpr uint8_t F_CHECKED = 32;     // every block carries a checksum: an unchecked method byte is damage
// The bits a writer sets; any other is damage.
constexpr uint8_t F_KNOWN = F_HEADER | F_QUOTE_AWARE | F_BLOOM | F_CR_DEFAULT | F_CSV_RECORDS | F_CHECKED;

// Groups compressed together by the in-memory writer: enough payload to
// keep every worker busy, bounded so the batch stays a small part of memory.
constexpr size_t kBatchBytes = 64u << 20;
// Lines with more cells than this are never rows.
constexpr size_t kMaxRowCells = 4096;

// ---- header-label test ----------------------------------------------------

bool is_nd_digit(char32_t c) {
  static const char32_t zeros[] = {0x30,   0x660,  0x6F0,  0x7C0,  0x966,  0x9E6,  0xA66,  0xAE6,  0xB66,
                                   0xBE6,  0xC66,  0xCE6,  0xD66,  0xDE6,  0xE50,  0xED0,  0xF20,  0x1040,
                                   0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0,
                                   0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0,
                                   0xFF10};
  for (char32_t z : zeros)
    if (c >= z && c <= z + 9) return true;
  return false;
}

bool numeric_text(const std::u32string& raw) {
  size_t a = 0, b = raw.size();
  auto ws = [](char32_t c) { return base::is_unicode_space(c) && !(c >= 0x1C && c <= 0x1F); };
  while (a < b && ws(raw[a])) ++a;
  while (b > a && ws(raw[b - 1])) --b;
  std::u32string s = raw.substr(a, b - a);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string word;
  for (size_t k = i; k < s.size(); ++k) word += (s[k] < 128) ? static_cast<char>(std::tolower(static_cast<int>(s[k]))) : '?';
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  // Digit run with single inner underscores; returns digits consumed.
  auto run = [&](size_t& k) {
    size_t start = k;
    if (k >= s.size() || !is_nd_digit(s[k])) return false;
    while (k < s.size()) {
      if (is_nd_digit(s[k])) {
        ++k;
      } else if (s[k] == '_' && k + 1 < s.size() && is_nd_digit(s[k + 1])) {
        k += 2;
      } else {
        break;
      }
    }
    return k > start;
  };
  bool mant = false;
  if (run(i)) {
    mant = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t k = i;
      if (run(k)) i = k;
    }
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    mant = run(i);
  }
  if (!mant) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!run(i)) return false;
  }
  return i == s.size();
}

// ---- cells as typed readers read them ------------------------------------------

bool quoted_cell(BytesView cell) { return cell.size() >= 2 && cell.front() == '"' && cell.back() == '"'; }

// Adds `cell` to a column's type as a typed reader reads the cell (see
// QueryableColumnar::_typed_text): an empty or quoted empty cell holds no
// value, and a quoted cell is its text without the quotes.
void add_as_read(TypedColType& type, BytesView cell) {
  if (cell.empty() || cell == "\"\"") return;
  if (quoted_cell(cell)) type.add(base::csv_unquote(cell));
  else type.add(cell);
}

// ---- line ends ---------------------------------------------------------------

// Cuts the lines of `inner` again at every CR that is not its line's last
// byte, so a file whose lines end in CR alone (or a mix of CR, LF and
// CRLF ends) reads as its records. A CR that is a line's last byte stays
// with the line (the CRLF end, recorded per row).
class CrLines : public LineSource {
 public:
  CrLines(LineSource& inner, bool on) : inner_(inner), on_(on) {}
  void rewind() override {
    inner_.rewind();
    has_rest_ = false;
  }
  bool next(BytesView& line) override {
    if (!has_rest_) {
      if (!inner_.next(rest_)) return false;
      has_rest_ = true;
    }
    size_t k = on_ ? rest_.find('\r') : BytesView::npos;
    if (k != BytesView::npos && k + 1 < rest_.size()) {
      line = rest_.substr(0, k);
      rest_.remove_prefix(k + 1);
      bare_cr_ = true;
      return true;
    }
    line = rest_;
    has_rest_ = false;
    bare_cr_ = false;
    return true;
  }
  // The line last returned ended at a CR of its own.
  bool bare_cr() const { return bare_cr_; }

 private:
  LineSource& inner_;
  bool on_;                 // cut at CR
  BytesView rest_;          // what is left of the inner line
  bool has_rest_ = false;
  bool bare_cr_ = false;
};

// The "ends" stream read in line order: which lines end at a CR of their
// own instead of "\n". Absent stream: none.
class LineEnds {
 public:
  LineEnds(const BytesView* ends, uint64_t nlines) : nlines_(nlines) {
    if (!ends) return;
    buf_ = *ends;
    left_ = base::decode_varint_bounded(buf_, p_, buf_.size(), "qcolumnar ends: count too large");
    advance();
  }
  // True when line `i` ends at a CR; asked with growing `i`.
  bool cr_after(uint64_t i) {
    while (has_ && next_ < i) advance();
    return has_ && next_ == i;
  }

 private:
  void advance() {
    if (left_ == 0) {
      has_ = false;
      return;
    }
    --left_;
    uint64_t gap = base::decode_varint_bounded(buf_, p_, nlines_, "qcolumnar ends: line out of range");
    next_ = has_ ? next_ + 1 + gap : gap;
    // The last line has no end of its own (only the final "\n" flag).
    if (next_ + 1 >= nlines_) throw base::ValueError("qcolumnar: line end out of range");
    has_ = true;
  }

  BytesView buf_;
  size_t p_ = 0;
  uint64_t nlines_, left_ = 0, next_ = 0;
  bool has_ = false;
};

// ---- the writer --------------------------------------------------------------

// The refusal of a first line said to be the header that is no row of a
// table of `ncols` fields.
base::ValueError first_line_refusal(size_t ncols) {
  return base::ValueError(
      FIRST_LINE_NOT_A_ROW +
      (ncols == 0 ? std::string("no line of the table is a row (every record holds a quoted line break)")
                  : "it is not a row of the table's " + std::to_string(ncols) + (ncols == 1 ? " field" : " fields") +
                        " (it is blank, holds another number of fields, or a quoted line break)"));
}

// Settings of one encode.
struct WriterConfig {
  std::string delim;
  uint64_t rg;  // rows per row group; 0: chosen from the rows (auto_row_group)
  bool bloom;
  bool quote_aware;
  std::string backend;
  bool one_group_at_a_time;  // streaming: compress each group as it fills
  bool guess_header = true;  // false: the first row is always data
  uint64_t max_group_bytes = 0;  // bound of the automatic choice (0: default)
  bool first_row_header = false;  // the first row is a header, whatever it holds
};

struct WriterOutput {
  kz9::StreamSet streams;
  uint64_t nlines = 0, n_struct = 0, nverbatim = 0, ncols = 0, nrg = 0, rg = 0;
  bool header = false;
};

class TableWriter {
 public:
  TableWriter(WriterConfig cfg, bool trailing) : cfg_(std::move(cfg)), trailing_(trailing) {
    quotes_ = cfg_.delim.find('"') == std::string::npos;
    strip_cr_ = cfg_.delim.find('\r') == std::string::npos;
  }

  WriterOutput run(LineSource& raw) {
    CrLines src(raw, strip_cr_);
    shape_pass(src);
    type_pass(src);
    build_pass(src);
    return assemble();
  }

  // What run() with first_row_header decides of the first line, alone:
  // raises first_line_refusal when the input holds a line and its first
  // line is no row of the table. Reads the lines once, then the first again.
  void check_first_row(LineSource& raw) {
    CrLines src(raw, strip_cr_);
    shape_pass(src);
    if (!holds_line()) return;
    src.rewind();
    BytesView line;
    bool row = false;
    if (ncols_ > 0 && src.next(line)) {
      RecordTracker rec(csv_records_, RecordRule::csv, cfg_.delim);
      if (rec.single(line)) {
        strip(line);
        if (!line.empty()) split_fields(line, cfg_.delim, quotes_, fields_);
        row = !line.empty() && fields_.size() == ncols_;
      }
    }
    if (!row) throw first_line_refusal(table_fields());
  }

 private:
  // Whether the input holds a line: anything but an empty file, whose one
  // line of no bytes is no line of a table.
  bool holds_line() const { return trailing_ || nlines_ > 1 || any_byte_; }
  // The table's field count as its readers count it: a table of blank lines
  // only is one column (its lines are rows of one empty cell).
  size_t table_fields() const { return any_line_ ? ncols_ : 1; }

  // Removes a final CR (when the delimiter holds none) and reports it.
  bool strip(BytesView& line) const {
    if (strip_cr_ && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      return true;
    }
    return false;
  }

  // Pass 1: line count, the table's field count (the most common count of
  // single-line records with at most kMaxRowCells cells, ties to the
  // earliest), the CR default, and whether records span lines.
  //
  // Records are read by the CSV rule whatever the caller asked: a table
  // where no quoted field spans lines gets exactly the streams of a table
  // read line by line (no flag either), so only tables that need it carry
  // the records' rule. A caller's quote awareness is kept as the flag it
  // always was when nothing spans lines by either rule; when only the line
  // parity of the tables written before would join lines (a stray quote),
  // the CSV rule is recorded so that queries keep those lines apart.
  void shape_pass(CrLines& src) {
    struct Shape {
      uint64_t count = 0, first = 0, cr = 0;
    };
    std::unordered_map<size_t, Shape> shapes;
    RecordTracker rec(quotes_, RecordRule::csv, cfg_.delim);
    RecordTracker parity(cfg_.quote_aware && quotes_);
    src.rewind();
    BytesView line;
    uint64_t prev_end = 0;
    while (src.next(line)) {
      uint64_t idx = nlines_++;
      if (src.bare_cr()) {
        append_varint(ends_body_, nends_ == 0 ? idx : idx - prev_end - 1);
        prev_end = idx;
        ++nends_;
      }
      any_byte_ = any_byte_ || !line.empty();
      if (!any_line_) {
        BytesView bare = line;
        strip(bare);
        any_line_ = !bare.empty();
      }
      parity.single(line);
      if (!rec.single(line)) continue;
      bool cr = strip(line);
      if (line.empty()) continue;  // a blank line is no record
      split_fields(line, cfg_.delim, quotes_, fields_);
      // A line of more cells than any real table has (a file whose lines
      // end in CR alone reads as one huge line) stays verbatim instead of
      // becoming one block per cell.
      if (fields_.size() > kMaxRowCells) continue;
      Shape& s = shapes[fields_.size()];
      if (s.count == 0) s.first = idx;
      ++s.count;
      if (cr) ++s.cr;
    }
    const Shape* best = nullptr;
    for (const auto& [k, s] : shapes) {
      if (!best || s.count > best->count || (s.count == best->count && s.first < best->first)) {
        best = &s;
        ncols_ = k;
      }
    }
    cr_default_ = best && best->cr * 2 > best->count;
    csv_records_ = rec.opened() || parity.opened();
    quote_aware_ = cfg_.quote_aware || csv_records_;
  }

  // Yields the rows (single-line records with the table's field count):
  // f(line index, cells, had CR); other lines go to g(line index, line).
  template <typename Row, typename Other>
  void walk(LineSource& src, Row&& f, Other&& g) {
    RecordTracker rec(csv_records_, RecordRule::csv, cfg_.delim);
    src.rewind();
    BytesView line;
    uint64_t idx = 0;
    while (src.next(line)) {
      uint64_t i = idx++;
      BytesView full = line;
      if (ncols_ > 0 && rec.single(line)) {
        bool cr = strip(line);
        if (!line.empty()) split_fields(line, cfg_.delim, quotes_, fields_);
        if (!line.empty() && fields_.size() == ncols_) {
          f(i, fields_, cr);
          continue;
        }
      }
      g(i, full);
    }
  }

  // Pass 2: column types, the header decision and the row-group size.
  void type_pass(LineSource& src) {
    RowBytes row_bytes;
    std::vector<ColTypeTracker> rest(ncols_);
    // The first column below the first row as a typed reader reads it (an
    // empty cell holds no value, quoting does not make a number text): the
    // column that tells the header of a table of one column, and of a data
    // frame's index column, as DuckDB's CSV reader tells them.
    TypedColType first_col;
    std::vector<std::string> row0;
    bool line0_row = false;
    uint64_t rows = 0;
    // The records spanning lines, of the table's field count: the rows
    // that follow a first row when every other record holds a line break
    // (a header above notes that all hold one), so that the header is told
    // by them as by stored rows. Only read while no second row is stored.
    TypedColType spanning_first;  // their first column, as first_col
    uint64_t nspanning = 0;
    RecordTracker span(csv_records_, RecordRule::csv, cfg_.delim);
    std::string joined;
    std::vector<BytesView> cells;
    walk(
        src,
        [&](uint64_t i, const std::vector<BytesView>& row, bool) {
          if (i == 0) {
            line0_row = true;
            row0.assign(row.begin(), row.end());
          } else {
            for (size_t c = 0; c < ncols_; ++c) rest[c].add(row[c]);
            add_as_read(first_col, row[0]);
          }
          uint64_t bytes = ncols_;
          for (BytesView c : row) bytes += c.size();
          row_bytes.add(bytes);
          ++rows;
        },
        [&](uint64_t, BytesView line) {
          if (rows > 1 || !csv_records_) return;
          const bool was_open = span.open();
          if (span.single(line)) return;  // a line of another field count: no row
          if (!was_open) joined.clear();
          else joined += '\n';
          joined.append(line);
          if (span.open()) return;
          BytesView record(joined);
          strip(record);
          split_fields(record, cfg_.delim, quotes_, cells);
          if (cells.size() != ncols_) return;
          add_as_read(spanning_first, cells[0]);
          ++nspanning;
        });
    // The rows below the first that tell the header: the stored ones, or
    // the spanning ones when the first row is the only one stored.
    const bool by_spanning = rows == 1 && nspanning > 0;
    const TypedColType& below = by_spanning ? spanning_first : first_col;
    const uint64_t rows_below = by_spanning ? nspanning : rows - (rows > 0 ? 1 : 0);
    const auto label = [](const std::string& f) { return is_header_label(f); };
    // A data frame written with its row index leaves the index column's
    // name empty (",name,v" over "0,a,2.5"): a first row whose only empty
    // cell is the first, over a column of integers, with labels in every
    // other cell, names the columns too.
    const bool index_labels = line0_row && ncols_ >= 2 && is_blank_name(row0[0]) && below.type() == T_INT &&
                              std::all_of(row0.begin() + 1, row0.end(), label);
    // Where every column below is text, no type tells the header from the
    // rows: a first row of labels is taken for a header, as DuckDB's CSV
    // reader takes it ("Provider Name,Provider State" over
    // "A Hosp,AL,$962,498.36 ").
    // A table of one column (no delimiter in its lines) is told the same
    // way, but only over numbers: a first line of words over more words is
    // as likely a list (or a log) as a header over it ("v" over 1, 2, 3 is
    // a header; "apple" over "pear" is data).
    const bool one_label = ncols_ == 1 && line0_row && label(row0[0]) && below.type() != T_TEXT;
    const bool labels = cfg_.guess_header && ((ncols_ >= 2 && (std::all_of(row0.begin(), row0.end(), label) ||
                                                               index_labels)) ||
                                              one_label);
    // A first row the caller says is the header is one, also with no row
    // below it (a table of no rows, named); one that is no row of the
    // table cannot be stored as the header, and is refused rather than
    // kept as data.
    if (cfg_.first_row_header && !line0_row && holds_line()) throw first_line_refusal(table_fields());
    header_ = line0_row && (cfg_.first_row_header || (rows_below >= 1 && labels));
    coltypes_.resize(ncols_);
    for (size_t c = 0; c < ncols_; ++c) {
      ColTypeTracker t = rest[c];
      if (line0_row && !header_) t.add(row0[c]);
      coltypes_[c] = t.type();
    }
    stored_rows_ = rows;
    n_struct_ = rows - (header_ ? 1 : 0);
    rg_ = cfg_.rg ? cfg_.rg : auto_row_group(row_bytes, cfg_.max_group_bytes);
    nrg_ = (stored_rows_ + rg_ - 1) / rg_;
  }

  // Pass 3: verbatim lines, CR exceptions, and the row groups.
  void build_pass(LineSource& src) {
    pool_ = _make_pool(nrg_ * ncols_);
    group_.assign(ncols_, Bytes());
    uint64_t stored = 0, prev_cr = 0, prev_verb = 0;
    walk(
        src,
        [&](uint64_t, const std::vector<BytesView>& cells, bool cr) {
          if (cr != cr_default_) {
            append_varint(cr_body_, ncr_ == 0 ? stored : stored - prev_cr - 1);
            prev_cr = stored;
            ++ncr_;
          }
          for (size_t c = 0; c < ncols_; ++c) {
            if (group_rows_ > 0) group_[c] += '\n';
            group_[c].append(cells[c]);
          }
          ++stored;
          if (++group_rows_ == rg_) end_group();
        },
        [&](uint64_t i, BytesView line) {
          append_varint(verbatim_body_, nverbatim_ == 0 ? i : i - prev_verb - 1);
          append_varint(verbatim_body_, line.size());
          verbatim_body_.append(line);
          prev_verb = i;
          ++nverbatim_;
        });
    if (group_rows_ > 0) end_group();
    flush_batch();
    if (pool_) pool_->shutdown();
  }

  void end_group() {
    for (auto& p : group_) {
      batch_bytes_pending_ += p.size();
      batch_.push_back(std::move(p));
    }
    group_.assign(ncols_, Bytes());
    group_rows_ = 0;
    if (cfg_.one_group_at_a_time || batch_bytes_pending_ >= kBatchBytes) flush_batch();
  }

  void flush_batch() {
    if (batch_.empty()) return;
    std::vector<Bytes> blocks = _compress_many(batch_, QueryableColumnar::block_preset, pool_.get(), cfg_.backend);
    for (size_t k = 0; k < batch_.size(); ++k) {
      size_t c = k % ncols_;
      std::vector<BytesView> cells = split_cells(batch_[k]);
      if (next_group_ == 0 && header_) cells.erase(cells.begin());
      append_varint(index_, blocks[k].size());
      _encode_zonemap(coltypes_[c], cells, index_);
      if (cfg_.bloom && coltypes_[c] == T_TEXT) {
        Bytes f = make_bloom(cells);
        append_varint(bloom_, f.size());
        bloom_ += f;
      }
      blocks_ += blocks[k];
      if (c + 1 == ncols_) ++next_group_;
    }
    batch_.clear();
    batch_bytes_pending_ = 0;
  }

  WriterOutput assemble() {
    WriterOutput out;
    Bytes meta;
    _append_meta_head(meta, nlines_, trailing_, ncols_, rg_, n_struct_, nrg_, coltypes_);
    uint8_t flags = (header_ ? F_HEADER : 0) | (quote_aware_ ? F_QUOTE_AWARE : 0) | (cfg_.bloom ? F_BLOOM : 0) |
                    (cr_default_ ? F_CR_DEFAULT : 0) | (csv_records_ ? F_CSV_RECORDS : 0) | F_CHECKED;
    meta += static_cast<char>(flags);
    append_varint(meta, cfg_.delim.size());
    meta += cfg_.delim;

    Bytes verbatim = base::encode_varint(nverbatim_);
    verbatim += verbatim_body_;
    Bytes cr = base::encode_varint(ncr_);
    cr += cr_body_;
    Bytes ends;
    if (nends_ > 0) {
      ends = base::encode_varint(nends_);
      ends += ends_body_;
    }

    out.streams.set("meta", std::move(meta));
    out.streams.set("verbatim", std::move(verbatim));
    out.streams.set("cr", std::move(cr));
    if (nends_ > 0) out.streams.set("ends", std::move(ends));  // only files with CR line ends have it
    out.streams.set("index", std::move(index_));
    out.streams.set("bloom", std::move(bloom_));
    out.streams.set("blocks", std::move(blocks_));
    out.nlines = nlines_;
    out.n_struct = n_struct_;
    out.nverbatim = nverbatim_;
    out.ncols = ncols_;
    out.nrg = nrg_;
    out.rg = rg_;
    out.header = header_;
    return out;
  }

  WriterConfig cfg_;
  bool trailing_;
  bool quotes_ = true;     // quoted fields recognised
  bool strip_cr_ = true;   // final CR kept apart from the last cell
  std::vector<BytesView> fields_;  // reused split buffer

  uint64_t nlines_ = 0;
  bool any_line_ = false;  // a line that is not blank
  bool any_byte_ = false;  // a line that is not empty (before its CR is taken off)
  size_t ncols_ = 0;
  bool cr_default_ = false;
  bool quote_aware_ = false;  // the quote-aware flag
  bool csv_records_ = false;  // records span lines by the CSV rule
  bool header_ = false;
  std::vector<uint8_t> coltypes_;
  uint64_t stored_rows_ = 0, n_struct_ = 0, nrg_ = 0;
  uint64_t rg_ = 0;  // rows per row group of this table

  std::unique_ptr<BlockPool> pool_;
  std::vector<Bytes> group_;        // payload per column of the filling group
  uint64_t group_rows_ = 0;
  std::vector<Bytes> batch_;        // payloads of full groups awaiting compression
  size_t batch_bytes_pending_ = 0;
  uint64_t next_group_ = 0;         // group number of the next indexed block

  Bytes verbatim_body_, cr_body_, ends_body_, index_, bloom_, blocks_;
  uint64_t nverbatim_ = 0, ncr_ = 0, nends_ = 0;
};

base::Stats make_stats(const WriterOutput& w) {
  base::Stats s;
  s.set("rows", w.nlines);
  s.set("structured", w.n_struct);
  s.set("verbatim", w.nverbatim);
  s.set("columns", w.ncols);
  s.set("row_groups", w.nrg);
  s.set("row_group", w.rg);
  s.set("header", w.header);
  return s;
}

[[noreturn]] void corrupt(const std::string& what) { throw base::ValueError("qcolumnar: " + what); }

uint64_t read_count(BytesView buf, size_t& pos, uint64_t limit, const char* what) {
  return base::decode_varint_bounded(buf, pos, limit, what);
}

// The meta record and its flag byte.
std::pair<kz9::MetaRecord, uint8_t> parse_meta(BytesView meta) {
  kz9::MetaRecord m;
  size_t p = 0;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  m.nlines = read_count(meta, p, kMax, "qcolumnar meta: count too large");
  if (p >= meta.size()) throw base::IndexError("qcolumnar meta: truncated");
  m.trailing = static_cast<uint8_t>(meta[p++]);
  m.ncols = read_count(meta, p, kMax, "qcolumnar meta: count too large");
  m.rg = read_count(meta, p, kMax, "qcolumnar meta: count too large");
  m.n_struct = read_count(meta, p, kMax, "qcolumnar meta: count too large");
  m.nrg = read_count(meta, p, kMax, "qcolumnar meta: count too large");
  if (m.ncols > meta.size() - p) throw base::IndexError("qcolumnar meta: truncated");
  m.coltypes.assign(meta.begin() + static_cast<long>(p), meta.begin() + static_cast<long>(p + m.ncols));
  p += m.ncols;
  if (p >= meta.size()) throw base::IndexError("qcolumnar meta: truncated");
  const uint8_t flags = static_cast<uint8_t>(meta[p++]);
  if (flags & ~F_KNOWN) throw base::ValueError("qcolumnar meta: damaged flags byte " + std::to_string(flags));
  m.header = flags & F_HEADER;
  m.quote_aware = flags & F_QUOTE_AWARE;
  m.bloom = flags & F_BLOOM;
  m.checked_blocks = flags & F_CHECKED;
  // The header row, when there is one, is stored in the first group.
  _check_row_groups("qcolumnar", m.nrg, m.n_struct + (m.header ? 1 : 0), m.rg);
  uint64_t dlen = read_count(meta, p, meta.size() - p, "qcolumnar meta: truncated");
  m.delim = std::string(meta.substr(p, dlen));
  return {m, flags};
}

}  // namespace

// ---- cells -------------------------------------------------------------------

bool is_blank_name(BytesView field) {
  // A byte-order mark before the first field belongs to the file.
  if (field.starts_with("\xEF\xBB\xBF")) field.remove_prefix(3);
  return field.empty();
}

bool is_header_label(BytesView field) {
  std::u32string s = base::decode_utf8_strict(base::utf8_replace(field));
  // A byte-order mark before the first field belongs to the file, not to
  // the field: "\uFEFF5" is a number, not a label.
  if (!s.empty() && s.front() == U'\uFEFF') s.erase(0, 1);
  if (base::strip_unicode_space(s).empty()) return false;
  return !numeric_text(s);
}

// ---- row-group size ----------------------------------------------------------

uint64_t RowBytes::max_group(uint64_t rg) const {
  uint64_t most = 0;
  for (uint64_t start = 0; start < rows_; start += rg) {
    uint64_t end = rows_ - start <= rg ? rows_ : start + rg;  // rows [start, end)
    uint64_t sum = 0, longest = 0;
    for (uint64_t k = start / chunk; k <= (end - 1) / chunk; ++k) {
      sum += sums_[k];
      longest = std::max(longest, longest_[k]);
    }
    uint64_t by_longest = static_cast<uint64_t>(
        std::min<unsigned __int128>(static_cast<unsigned __int128>(end - start) * longest, ~uint64_t{0}));
    most = std::max(most, std::min(sum, by_longest));
    if (end == rows_) break;
  }
  return most;
}

uint64_t auto_row_group(const RowBytes& rows, uint64_t max_group_bytes) {
  using Q = QueryableColumnar;
  const uint64_t cap = max_group_bytes ? max_group_bytes : Q::default_max_group_bytes;
  uint64_t rg = Q::default_row_group;
  if (rows.rows() == 0) return rg;
  // Short rows: grow the groups toward the target size, while the table
  // keeps enough groups for a selective query to skip most of it.
  uint64_t avg = std::max<uint64_t>(1, (rows.total() + rows.rows() - 1) / rows.rows());
  uint64_t grow = std::min(Q::max_auto_row_group, Q::group_target_bytes / avg);
  if (grow > rg) rg = std::max(rg, std::min(grow, (rows.rows() + Q::min_auto_groups - 1) / Q::min_auto_groups));
  // Long rows (on average or in places): shrink in proportion to the
  // excess until every group fits. Sizes of whole runs of rows are
  // measured exactly, so above one run the size stays a multiple of it.
  for (;;) {
    uint64_t most = rows.max_group(rg);
    if (most <= cap || rg == 1) break;
    uint64_t fit = static_cast<uint64_t>(static_cast<unsigned __int128>(rg) * cap / most);
    if (fit >= RowBytes::chunk) fit -= fit % RowBytes::chunk;
    rg = std::max<uint64_t>(1, std::min(fit, rg - 1));
  }
  return rg;
}

// ---- codec object ----------------------------------------------------------------

QueryableColumnar::QueryableColumnar(std::string delimiter, std::optional<uint64_t> row_group, bool bloom,
                                     bool quote_aware)
    : delimiter_(std::move(delimiter)),
      row_group_(row_group.value_or(0)),
      bloom_(bloom),
      quote_aware_(quote_aware) {
  if (delimiter_.empty() || delimiter_.find('\n') != std::string::npos)
    throw base::ValueError("qcolumnar: the delimiter must be non-empty and hold no newline");
  stored_streams = {"blocks"};
}

kz9::EncodeResult QueryableColumnar::encode_bytes(BytesView input) {
  const base::SplitLines in = input_lines(input);
  WriterConfig cfg{delimiter_, row_group_,  bloom_, quote_aware_, block_backend.value_or("auto"), false,
                   guess_header, max_group_bytes, first_row_header};
  TableWriter writer(cfg, in.trailing_nl);
  MemoryLines src(in.lines);
  WriterOutput w = writer.run(src);
  kz9::EncodeResult res;
  res.streams = std::move(w.streams);
  res.stats = make_stats(w);
  return res;
}

kz9::EncodeResult QueryableColumnar::encode_streaming(const std::string& input_path,
                                                      std::optional<uint64_t> row_group) {
  uint64_t rg = row_group && *row_group ? *row_group : row_group_;
  bool trailing = _probe_file_end(input_path).trailing;
  WriterConfig cfg{delimiter_, rg, bloom_, quote_aware_, block_backend.value_or("auto"), true, guess_header,
                   max_group_bytes, first_row_header};
  TableWriter writer(cfg, trailing);
  FileLines src(input_path, trailing);
  WriterOutput w = writer.run(src);
  kz9::EncodeResult res;
  res.streams = std::move(w.streams);
  res.stats = make_stats(w);
  res.stats.set("streaming", true);
  return res;
}

namespace {

// The lines of a text in memory, cut as they are read (as split_lines
// cuts them: a final "\n" ends the last line, it opens no empty one).
class ViewLines : public LineSource {
 public:
  explicit ViewLines(BytesView data)
      : data_(data), end_(!data.empty() && data.back() == '\n' ? data.size() - 1 : data.size()) {}
  void rewind() override {
    pos_ = 0;
    done_ = false;
  }
  bool next(BytesView& line) override {
    if (done_) return false;
    const size_t nl = data_.find('\n', pos_);
    if (nl == BytesView::npos || nl >= end_) {
      line = data_.substr(pos_, end_ - pos_);
      done_ = true;
    } else {
      line = data_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    return true;
  }

 private:
  BytesView data_;
  size_t end_;  // where the last line ends
  size_t pos_ = 0;
  bool done_ = false;
};

WriterConfig check_config(const std::string& delimiter) {
  if (delimiter.empty() || delimiter.find('\n') != std::string::npos)
    throw base::ValueError("qcolumnar: the delimiter must be non-empty and hold no newline");
  WriterConfig cfg{delimiter, 0, false, false, "auto", false};
  cfg.first_row_header = true;
  return cfg;
}

}  // namespace

void check_header_row(BytesView input, const std::string& delimiter) {
  TableWriter writer(check_config(delimiter), !input.empty() && input.back() == '\n');
  ViewLines src(input);
  writer.check_first_row(src);
}

void check_header_row_file(const std::string& path, const std::string& delimiter) {
  const bool trailing = _probe_file_end(path).trailing;
  TableWriter writer(check_config(delimiter), trailing);
  FileLines src(path, trailing);
  writer.check_first_row(src);
}

kz9::MetaRecord QueryableColumnar::_parse_meta(BytesView meta) const { return parse_meta(meta).first; }

BytesView QueryableColumnar::_typed_text(BytesView stored, std::string& scratch) const {
  if (!quoted_cell(stored)) return stored;
  scratch = base::csv_unquote(stored);
  return scratch;
}

std::vector<kz9::IndexEntry> QueryableColumnar::_parse_index(BytesView index, const kz9::MetaRecord& m) const {
  std::vector<kz9::IndexEntry> out;
  if (m.ncols == 0 || m.nrg == 0) return out;
  // Every entry takes at least one byte: a larger promise is refused
  // before anything is allocated.
  if (static_cast<unsigned __int128>(m.nrg) * m.ncols > index.size()) throw base::ValueError("truncated varint");
  if (m.coltypes.size() < m.ncols) throw base::IndexError("qcolumnar index: column without a type code");
  out.reserve(m.nrg * m.ncols);
  size_t p = 0;
  uint64_t off = 0;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    for (uint64_t c = 0; c < m.ncols; ++c) {
      kz9::IndexEntry e;
      e.off = off;
      e.clen = read_count(index, p, uint64_t{1} << 62, "qcolumnar index: block length too large");
      off += e.clen;
      if (off >= (uint64_t{1} << 62)) throw base::ValueError("qcolumnar index: block offsets too large");
      _decode_zonemap(m.coltypes[c], index, p, e.zmin, e.zmax, "qcolumnar");
      out.push_back(e);
    }
  }
  return out;
}

namespace {

// The verbatim lines of a stream set as the records a query tests: lines
// of a record spanning lines joined again (by their own ends), the final
// CR removed as from a row, cut into cells by the table's rules. A blank
// line is no record of a table of several columns; in a table of one column
// it is a row holding an empty cell, as DuckDB's CSV reader reads it (the
// writer keeps it verbatim, as it always has). A record whose quoted field is still open at the end
// of the file (CSV rule) is read as a CSV reader reads it: that field runs
// to the end, its final line end included.
class TableVerbatim : public VerbatimRecords {
 public:
  TableVerbatim(BytesView verbatim, const BytesView* ends, const kz9::MetaRecord& m, RecordRule rule)
      : verb_(verbatim),
        ends_(ends, m.nlines),
        nlines_(m.nlines),
        ncols_(m.ncols),
        trailing_(m.trailing != 0),
        delim_(m.delim.value_or(",")),
        tracker_(m.quote_aware && delim_.find('"') == std::string::npos, rule, delim_),
        csv_(rule == RecordRule::csv) {
    quotes_ = delim_.find('"') == std::string::npos;
    strip_cr_ = delim_.find('\r') == std::string::npos;
    if (delim_.empty()) corrupt("empty delimiter");
    n_ = read_count(verb_, p_, verb_.size(), "qcolumnar verbatim: count too large");
  }
  bool empty() const { return n_ == 0; }
  // The field count of the record last read.
  size_t fields() const { return nfields_; }
  // The blank lines passed over so far (a table of several columns, or of
  // none yet, holds no row there).
  uint64_t blank_lines() const { return blank_lines_; }

  bool next(VerbatimRecord& rec) override {
    for (;;) {
      if (k_ == n_) return false;
      const uint64_t first_k = k_;
      auto [line, text] = read_line();
      const uint64_t first_line = line;
      BytesView record = text;
      size_t open_at = BytesView::npos;  // where the quoted field open at the record's end starts
      if (!tracker_.single(text)) {
        joined_.assign(text);
        if (tracker_.open()) open_at = tracker_.open_quote();
        while (tracker_.open() && k_ < n_) {
          const size_t at = p_;
          const uint64_t before = last_;
          auto [nl, nt] = read_line();
          if (nl != line + 1) {  // the record's lines end here
            p_ = at, last_ = before, --k_;
            break;
          }
          joined_ += ends_.cr_after(line) ? '\r' : '\n';
          const size_t at_line = joined_.size();
          joined_.append(nt);
          tracker_.single(nt);
          if (tracker_.open() && tracker_.open_quote() != BytesView::npos) open_at = at_line + tracker_.open_quote();
          line = nl;
        }
        record = joined_;
      }
      if (csv_ && tracker_.open() && line + 1 == nlines_ && open_at != BytesView::npos) {
        // Unclosed at the end of the file: the line ends are the field's.
        if (trailing_) {
          if (record.data() != joined_.data()) joined_.assign(record);
          joined_ += '\n';
          record = joined_;
        }
        if (open_at > 0) split_fields(record.substr(0, open_at - delim_.size()), delim_, quotes_, fields_);
        else fields_.clear();
        fields_.push_back(record.substr(open_at));
      } else {
        if (strip_cr_ && !record.empty() && record.back() == '\r') record.remove_suffix(1);
        if (record.empty() && ncols_ != 1) {
          // (An empty file's one line, of no bytes and no end, is no line.)
          if (!(nlines_ == 1 && !trailing_ && text.empty())) ++blank_lines_;
          continue;
        }
        split_fields(record, delim_, quotes_, fields_);
      }
      rec.stored_before = first_line - first_k;
      nfields_ = fields_.size();
      rec.cells.assign(ncols_, std::nullopt);
      for (size_t c = 0; c < ncols_ && c < fields_.size(); ++c) rec.cells[c] = fields_[c];
      return true;
    }
  }

 private:
  // The next verbatim line: its number and text.
  std::pair<uint64_t, BytesView> read_line() {
    uint64_t gap = read_count(verb_, p_, nlines_, "qcolumnar verbatim: line out of range");
    uint64_t line = k_ == 0 ? gap : last_ + 1 + gap;
    if (line >= nlines_) corrupt("verbatim line out of range");
    uint64_t len = read_count(verb_, p_, verb_.size() - p_, "qcolumnar verbatim: line runs past the stream");
    BytesView text = verb_.substr(p_, len);
    p_ += len;
    last_ = line;
    ++k_;
    return {line, text};
  }

  BytesView verb_;
  LineEnds ends_;
  uint64_t nlines_;
  size_t ncols_;
  bool trailing_;  // the file ends with "\n"
  std::string delim_;
  RecordTracker tracker_;
  bool csv_;       // records span lines by the CSV rule
  bool quotes_ = true, strip_cr_ = true;
  size_t p_ = 0;
  uint64_t n_ = 0, k_ = 0, last_ = 0;  // lines, lines read, number of the last one read
  std::string joined_;                 // a record spanning lines
  std::vector<BytesView> fields_;
  size_t nfields_ = 0;                 // fields of the record last read
  uint64_t blank_lines_ = 0;           // blank lines passed over
};

RecordRule record_rule(uint8_t flags) { return flags & F_CSV_RECORDS ? RecordRule::csv : RecordRule::line_parity; }

// A table whose every record spans lines stores no row, and so no column:
// its columns are read from the records (the count most of them have, ties
// to the earliest; a record of more than kMaxRowCells fields is no row, as
// in the writer), text columns all, since no zone map or type covers them.
// A table whose every line is blank is one text column, each line a row
// holding an empty cell, as a table of one column reads its blank lines
// (DuckDB reads "\n\n" as two rows); the writer keeps such lines verbatim.
void add_record_columns(const kz9::StreamSet& streams, kz9::MetaRecord& m, uint8_t flags) {
  if (m.ncols != 0 || m.n_struct != 0 || m.nrg != 0 || !streams.contains("verbatim")) return;
  const BytesView ends = streams.contains("ends") ? streams.view("ends") : BytesView();
  TableVerbatim records(streams.view("verbatim"), streams.contains("ends") ? &ends : nullptr, m, record_rule(flags));
  struct Count {
    uint64_t n = 0, first = 0;
  };
  std::unordered_map<size_t, Count> counts;
  VerbatimRecord rec;
  uint64_t k = 0;
  for (; records.next(rec); ++k) {
    if (records.fields() > kMaxRowCells) continue;
    Count& c = counts[records.fields()];
    if (c.n++ == 0) c.first = k;
  }
  if (k == 0 && records.blank_lines() > 0) {
    m.ncols = 1;
    m.coltypes.assign(1, T_TEXT);
    m.blank_lines_only = true;
    return;
  }
  size_t best = 0;
  const Count* top = nullptr;
  for (const auto& [fields, c] : counts)
    if (!top || c.n > top->n || (c.n == top->n && c.first < top->first)) top = &c, best = fields;
  m.ncols = best;
  m.coltypes.assign(best, T_TEXT);
}

}  // namespace

kz9::MetaRecord QueryableColumnar::read_meta(const kz9::StreamSet& streams) const {
  auto [m, flags] = parse_meta(streams.at("meta"));
  add_record_columns(streams, m, flags);
  return m;
}

kz9::QueryResult QueryableColumnar::query(const kz9::StreamSet& streams, const kz9::Predicates& predicates,
                                          const kz9::Projection& projection, const kz9::ReadBlock& read_block,
                                          std::optional<uint64_t> max_rows, const kz9::RowsSink& sink) const {
  auto [m, flags] = parse_meta(streams.at("meta"));
  add_record_columns(streams, m, flags);
  std::vector<kz9::IndexEntry> entries = _parse_index(streams.at("index"), m);
  EngineOptions opt;
  opt.label = "qcolumnar";
  opt.max_rows = max_rows;
  opt.sink = sink;
  // A selective query reads its predicate columns, and the rest of a row
  // group only where a row is returned.
  opt.predicates_first = true;
  // Bloom filters of the text columns, located once per query.
  std::vector<BytesView> filters;
  const Bytes* bloom = streams.find("bloom");
  // (entries is non-empty only when nrg * ncols entries were read, which
  // bounds the walk below by the index size)
  if (m.bloom && bloom && !bloom->empty() && !entries.empty()) {
    filters.assign(m.nrg * m.ncols, BytesView());
    BytesView b(*bloom);
    size_t p = 0;
    for (uint64_t g = 0; g < m.nrg; ++g) {
      for (uint64_t c = 0; c < m.ncols; ++c) {
        if (m.coltypes[c] != T_TEXT) continue;
        uint64_t len = read_count(b, p, b.size() - std::min(p, b.size()), "qcolumnar bloom: truncated");
        filters[g * m.ncols + c] = b.substr(p, len);
        p += len;
      }
    }
    opt.bloom = [&filters, ncols = m.ncols](uint64_t g, uint64_t c, BytesView v) {
      return bloom_may_contain(filters[g * ncols + c], v);
    };
  }
  std::optional<TableVerbatim> verbatim;
  BytesView ends = streams.contains("ends") ? streams.view("ends") : BytesView();
  if (streams.contains("verbatim")) {
    verbatim.emplace(streams.view("verbatim"), streams.contains("ends") ? &ends : nullptr, m, record_rule(flags));
    if (!verbatim->empty()) opt.verbatim = &*verbatim;
  }
  return run_query(streams, m, entries, predicates, projection, read_block, opt);
}

Bytes QueryableColumnar::decode(const kz9::StreamSet& streams) {
  DecodeOut out;
  decode_to(streams, out);
  return out.finish();
}

void QueryableColumnar::decode_into(const kz9::StreamSet& streams, const DecodeSink& sink) {
  DecodeOut out(&sink);
  decode_to(streams, out);
  out.finish();
}

void QueryableColumnar::decode_to(const kz9::StreamSet& streams, DecodeOut& out) {
  auto [m, flags] = parse_meta(streams.at("meta"));
  const bool cr_default = flags & F_CR_DEFAULT;
  std::vector<kz9::IndexEntry> entries = _parse_index(streams.at("index"), m);
  BytesView blocks = streams.view("blocks");
  BytesView verb = streams.at("verbatim");
  BytesView crs = streams.at("cr");
  const std::string delim = m.delim.value_or(",");

  // Verbatim lines: (line index, text), in order.
  size_t p = 0;
  uint64_t nverb = read_count(verb, p, verb.size(), "qcolumnar verbatim: count too large");
  std::vector<std::pair<uint64_t, BytesView>> verbatim;
  verbatim.reserve(nverb);
  uint64_t line = 0;
  for (uint64_t k = 0; k < nverb; ++k) {
    uint64_t gap = read_count(verb, p, m.nlines, "qcolumnar verbatim: line out of range");
    line = k == 0 ? gap : line + 1 + gap;
    if (line >= m.nlines) corrupt("verbatim line out of range");
    uint64_t len = read_count(verb, p, verb.size() - p, "qcolumnar verbatim: line runs past the stream");
    verbatim.emplace_back(line, verb.substr(p, len));
    p += len;
  }
  uint64_t stored = m.nlines - nverb;
  if (stored != m.n_struct + (m.header ? 1 : 0)) corrupt("row count mismatch");
  if (stored > 0 && (m.ncols == 0 || m.rg == 0)) corrupt("rows without columns");

  // Stored rows whose CR differs from the default.
  p = 0;
  uint64_t ncr = read_count(crs, p, crs.size(), "qcolumnar cr: count too large");
  std::vector<uint64_t> cr_rows;
  cr_rows.reserve(ncr);
  uint64_t row = 0;
  for (uint64_t k = 0; k < ncr; ++k) {
    uint64_t gap = read_count(crs, p, stored, "qcolumnar cr: row out of range");
    row = k == 0 ? gap : row + 1 + gap;
    if (row >= stored) corrupt("cr row out of range");
    cr_rows.push_back(row);
  }
  out.reserve(DecodeOut::kOutputPerBlockByte * blocks.size() + verb.size());
  // Row groups decode ahead on worker threads; each is taken in order. A
  // group is its column payloads and their cell count: each row is written
  // straight from the payloads, one cursor per column, with no view per
  // cell in between.
  // (clang does not capture structured bindings)
  const uint64_t ncols = m.ncols;
  const bool checked = m.checked_blocks;
  const kz9::MetaRecord& meta = m;
  GroupsAhead ahead(m.nrg, decode_window(m.nrg), [&, ncols, checked](uint64_t g) {
    DecodedGroup d;
    d.payloads.resize(ncols);
    for (uint64_t c = 0; c < ncols; ++c) {
      const kz9::IndexEntry& e = entries[g * ncols + c];
      BytesView b = e.off < blocks.size() ? blocks.substr(e.off, e.clen) : BytesView();
      d.payloads[c] = _block_payload(b, g, c, checked);
      const uint64_t n = base::count_byte(d.payloads[c], '\n') + 1;
      if (c == 0) {
        check_group_rows(meta, g, c, n);
        d.rows = n;
      } else if (n != d.rows) {
        cell_count_mismatch(g, c, n, 0, d.rows);
      }
    }
    return d;
  });
  DecodedGroup current;
  // Per column: where its next cell starts and where its payload ends.
  std::vector<const char*> at(ncols), end(ncols);
  uint64_t group = 0, in_group = 0, group_size = 0, srow = 0;
  size_t vi = 0, ci = 0;
  BytesView ends_view = streams.contains("ends") ? streams.view("ends") : BytesView();
  LineEnds ends(streams.contains("ends") ? &ends_view : nullptr, m.nlines);
  base::DecodedOutput& o = out.cursor();
  const bool one_byte_delim = delim.size() == 1;
  for (uint64_t i = 0; i < m.nlines; ++i) {
    out.line_end();
    if (i > 0) o.push(ends.cr_after(i - 1) ? '\r' : '\n');
    if (vi < verbatim.size() && verbatim[vi].first == i) {
      o.append(verbatim[vi++].second);
      continue;
    }
    if (in_group == group_size) {
      if (group >= m.nrg) corrupt("more rows than row groups");
      current = ahead.next();
      group_size = current.rows;  // the group's rows, checked by the loader
      for (uint64_t c = 0; c < ncols; ++c) {
        at[c] = current.payloads[c].data();
        end[c] = at[c] + current.payloads[c].size();
      }
      in_group = 0;
      ++group;
    }
    // Every payload holds exactly group_size cells (counted by the
    // loader), so each cursor stays within its payload.
    at[0] = o.append_until(at[0], end[0], '\n');
    for (uint64_t c = 1; c < ncols; ++c) {
      if (one_byte_delim) o.push(delim[0]);
      else o.append(delim);
      at[c] = o.append_until(at[c], end[c], '\n');
    }
    bool listed = ci < cr_rows.size() && cr_rows[ci] == srow;
    if (listed) ++ci;
    if (listed != cr_default) o.push('\r');
    ++in_group;
    ++srow;
  }
  if (m.trailing) o.push('\n');
}

}  // namespace qcsv_codec
