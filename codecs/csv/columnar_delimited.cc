#include "codecs/csv/columnar_delimited.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "codecs/csv/column_formats.h"
#include "codecs/decode_out.h"
#include "core/decode_buffer.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/varint.h"
#include "query/delimited_records.h"

namespace csv_codec {

using base::Bytes;
using base::BytesView;
using base::append_signed_varint;
using base::append_varint;

namespace {

constexpr uint8_t kVersion = 1;

// meta flag bits
constexpr uint8_t F_QUOTE_AWARE = 1;  // records spanning lines were recognised
constexpr uint8_t F_CR_DEFAULT = 2;   // stored rows end with CR unless listed in "cr"

// Column kinds (one byte per column in "meta").
constexpr uint8_t K_TEXT = 0;  // cells joined by "\n"
constexpr uint8_t K_DICT = 1;  // vocabulary ids
constexpr uint8_t K_NUM = 2;   // fixed-point numbers
constexpr uint8_t K_TIME = 3;  // dates and times

// Typed column flag bits.
constexpr uint8_t C_DELTA = 1;   // values are differences from the previous typed cell
constexpr uint8_t C_SCALES = 2;  // the scales part holds each typed cell's fraction digits
constexpr uint8_t C_AFFIX = 4;   // a prefix and a suffix surround every typed value
constexpr uint8_t C_UNSIGNED = 8;  // plain values, all >= 0, as unsigned varints (no zigzag)
constexpr uint8_t C_COMMA = 16;    // numbers: the decimal point is ","


// A typed encoding is chosen when it reproduces at least this share of the
// column's cells (the rest become exceptions).
constexpr uint64_t kTypedShareNum = 4, kTypedShareDen = 5;
// A vocabulary pays when the column has at most one distinct value in three
// rows; its size is capped so the analysis stays small on huge tables.
constexpr uint64_t kDictRatio = 3;
constexpr uint64_t kDictMax = uint64_t{1} << 16;

// Column parts: values (or text), vocabulary, scales, exceptions.
constexpr size_t kParts = 4;
constexpr const char* kPartSuffix[kParts] = {"", ".vocab", ".scale", ".exc"};
// Streams per part kind: wide tables share them between neighbouring columns.
constexpr size_t kMaxGroups = 16;

size_t group_of(size_t c, size_t ncols, size_t ngroups) {
  return static_cast<size_t>(static_cast<unsigned __int128>(c) * ngroups / ncols);
}
std::string part_name(size_t g, size_t part) { return "g" + std::to_string(g) + kPartSuffix[part]; }

// Literal text around the typed part of a column's cells ("$" of "$12",
// the quotes of "\"12\"", "ms" of "15ms"), taken from the first cell that
// holds a digit: the prefix runs to the first digit (a "-" before it is the
// number's sign), the suffix follows the last digit.
struct Affix {
  std::string prefix, suffix;
  static std::optional<Affix> of(BytesView cell) {
    size_t a = cell.find_first_of("0123456789");
    if (a == BytesView::npos) return std::nullopt;
    size_t b = cell.find_last_of("0123456789");
    if (a > 0 && cell[a - 1] == '-') --a;
    return Affix{std::string(cell.substr(0, a)), std::string(cell.substr(b + 1))};
  }
  bool empty() const { return prefix.empty() && suffix.empty(); }
  // The cell without the affix, or nothing when the cell lacks it.
  std::optional<BytesView> inner(BytesView cell) const {
    if (cell.size() < prefix.size() + suffix.size() || !cell.starts_with(prefix) || !cell.ends_with(suffix))
      return std::nullopt;
    return cell.substr(prefix.size(), cell.size() - prefix.size() - suffix.size());
  }
};

// What one pass over a column's cells learns about its candidate encodings.
struct ColumnStats {
  // Fixed-point numbers: counts by significant integer digits and fraction
  // digits, and by integer length for plain and zero-padded integer parts.
  uint64_t num_hist[NumFormat::kMaxWidth + 1][NumFormat::kMaxScale + 1] = {};
  uint64_t len_plain[NumFormat::kMaxWidth + 1] = {};
  uint64_t len_padded[NumFormat::kMaxWidth + 1] = {};
  uint64_t nnum = 0;
  // Dates and times: the format of the first non-empty cell and its fit.
  std::optional<Affix> affix;  // set by the first cell holding a digit
  char point = '.';             // decimal point, "," when that cell has one and no "."
  std::optional<TimeFormat> time;
  uint64_t time_fit = 0;
  // Vocabulary: count and first position per distinct cell, until too many.
  bool dict_ok = true;
  std::unordered_map<BytesView, std::pair<uint64_t, uint64_t>> counts;

  void add(BytesView cell, uint64_t row, uint64_t dict_limit) {
    if (!affix) {
      affix = Affix::of(cell);
      if (affix) {
        BytesView in = *affix->inner(cell);
        time = TimeFormat::detect(in);
        if (in.find(',') != BytesView::npos && in.find('.') == BytesView::npos) point = ',';
      }
    }
    if (auto in = affix ? affix->inner(cell) : std::nullopt) {
      if (auto s = num_shape(*in, point)) {
        ++num_hist[s->sig_digits][s->frac_len];
        (s->padded ? len_padded : len_plain)[s->int_len]++;
        ++nnum;
      }
      int64_t v;
      if (time && time->parse(*in, v)) ++time_fit;
    }
    if (dict_ok) {
      auto [it, fresh] = counts.try_emplace(cell, 0, row);
      ++it->second.first;
      if (fresh && counts.size() > dict_limit) {
        dict_ok = false;
        counts = {};
      }
    }
  }

  // The number format fitting most cells, and a lower bound of that fit.
  std::pair<NumFormat, uint64_t> best_num() const {
    NumFormat f;
    f.point = point;
    uint64_t best_s = 0;
    for (unsigned S = 0; S <= NumFormat::kMaxScale; ++S) {
      uint64_t fit = 0;
      for (unsigned sig = 0; sig + S <= NumFormat::kMaxScale; ++sig)
        for (unsigned s = 0; s <= S; ++s) fit += num_hist[sig][s];
      if (fit > best_s) best_s = fit, f.scale = static_cast<uint8_t>(S);
    }
    uint64_t best_w = 0;
    for (unsigned W = 1; W <= NumFormat::kMaxWidth; ++W) {
      uint64_t fit = len_padded[W];
      for (unsigned L = W; L <= NumFormat::kMaxWidth; ++L) fit += len_plain[L];
      if (fit > best_w) best_w = fit, f.width = static_cast<uint8_t>(W);
    }
    uint64_t both = best_s + best_w > nnum ? best_s + best_w - nnum : 0;
    return {f, both};
  }
};

// Encoder state of one column.
struct ColumnWriter {
  uint8_t kind = K_TEXT;
  NumFormat num;
  TimeFormat time;
  Affix affix;                                 // typed kinds: text around the value
  std::unordered_map<BytesView, uint64_t> ids;  // K_DICT: cell -> id
  std::vector<BytesView> vocab;                // K_DICT: id -> cell
  Bytes main, delta, scales, exc;              // main: text, ids, or plain values
  Bytes unsigned_plain;                        // plain values without zigzag while none is negative
  bool negative = false;                       // a typed value < 0 was seen
  uint64_t nexc = 0, last_exc = 0, ntyped = 0;
  int64_t prev = 0;
  bool scales_vary = false;
  Bytes scratch;

  void exception(uint64_t row, BytesView cell) {
    append_varint(exc, nexc == 0 ? row : row - last_exc - 1);
    append_varint(exc, cell.size());
    exc.append(cell);
    last_exc = row;
    ++nexc;
  }

  void typed(int64_t v) {
    append_signed_varint(main, v);
    append_signed_varint(delta, v - prev);  // |v| < 10^18: no overflow
    if (v < 0) negative = true;
    if (!negative) append_varint(unsigned_plain, static_cast<uint64_t>(v));
    prev = v;
    ++ntyped;
  }

  void add(uint64_t row, BytesView cell) {
    switch (kind) {
      case K_TEXT:
        if (row > 0) main += '\n';
        main.append(cell);
        return;
      case K_DICT:
        append_varint(main, ids.at(cell));
        return;
      default:
        break;
    }
    auto in = affix.inner(cell);
    if (!in) {
      exception(row, cell);
      return;
    }
    switch (kind) {
      case K_NUM: {
        int64_t v;
        uint8_t s;
        if (num.parse(*in, v, s)) {
          scratch.clear();
          num.write(v, s, scratch);
          if (scratch == *in) {
            typed(v);
            scales += static_cast<char>(s);
            scales_vary |= s != num.scale;
            return;
          }
        }
        exception(row, cell);
        return;
      }
      case K_TIME: {
        int64_t v;
        if (time.parse(*in, v)) {
          scratch.clear();
          time.write(v, scratch);
          if (scratch == *in) {
            typed(v);
            return;
          }
        }
        exception(row, cell);
        return;
      }
    }
  }
};

// The shared cell model: a final CR (when the delimiter holds none) is
// kept apart from the last cell; quoted fields are recognised unless the
// delimiter holds a quote.
struct CellModel {
  std::string delim;
  bool quotes;
  bool strip_cr;
  explicit CellModel(std::string d)
      : delim(std::move(d)),
        quotes(delim.find('"') == std::string::npos),
        strip_cr(delim.find('\r') == std::string::npos) {}
  bool strip(BytesView& line) const {
    if (strip_cr && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      return true;
    }
    return false;
  }
  void split(BytesView line, std::vector<BytesView>& out) const { kz9_query::split_fields(line, delim, quotes, out); }
};

[[noreturn]] void corrupt(const std::string& what) { throw base::ValueError("columnar: " + what); }

uint64_t read_count(BytesView buf, size_t& pos, uint64_t limit, const char* what) {
  return base::decode_varint_bounded(buf, pos, limit, what);
}

}  // namespace

ColumnarDelimited::ColumnarDelimited(std::string delimiter, bool quote_aware)
    : delimiter_(std::move(delimiter)), quote_aware_(quote_aware) {
  if (delimiter_.empty() || delimiter_.find('\n') != std::string::npos)
    throw base::ValueError("columnar: the delimiter must be non-empty and hold no newline");
}

kz9::EncodeResult ColumnarDelimited::encode_bytes(BytesView input) {
  const base::SplitLines sl = input_lines(input);
  kz9::LinesResult lr = encode_lines(sl.lines, sl.trailing_nl);
  kz9::EncodeResult res;
  res.streams = std::move(lr.streams);
  res.stats = std::move(lr.stats);
  return res;
}

namespace {

// The table the lines hold: which lines are its rows (a line's field count,
// 0 for the lines kept verbatim), its field count and rows, and whether
// rows end in CR unless listed.
struct TableShape {
  std::vector<uint32_t> nfields;
  size_t ncols = 0;
  uint64_t nrows = 0;
  bool cr_default = false;
};

// Pass 1: which lines are single-line records, and the table's field count
// (the most common among them, ties to the earliest; the first line, kept
// verbatim, does not vote) with its CR default.
TableShape find_shape(const std::vector<BytesView>& lines, const CellModel& model, bool records) {
  const uint64_t nlines = lines.size();
  TableShape shape;
  shape.nfields.assign(nlines, 0);  // 0: part of a multi-line record
  std::vector<BytesView> cells;
  struct Shape {
    uint64_t count = 0, first = 0, cr = 0;
  };
  std::unordered_map<size_t, Shape> shapes;
  // A chunk may begin inside a quoted field that an earlier chunk opened;
  // read that way, every line would look like part of one long record.
  // So the lines are also read as if a record were open at the start, and
  // the reading with more single-line records wins. Either reading is
  // lossless: lines that are not rows stay verbatim.
  auto singles = [&](bool open_at_start) {
    kz9_query::RecordTracker t(true);
    if (open_at_start) t.single("\"");
    uint64_t n = 0;
    for (BytesView line : lines) n += t.single(line);
    return n;
  };
  const bool open_at_start = records && singles(true) > singles(false);
  kz9_query::RecordTracker rec(records);
  if (open_at_start) rec.single("\"");
  for (uint64_t i = 0; i < nlines; ++i) {
    BytesView line = lines[i];
    if (!rec.single(line)) continue;
    bool cr = model.strip(line);
    model.split(line, cells);
    shape.nfields[i] = static_cast<uint32_t>(std::min<size_t>(cells.size(), UINT32_MAX));
    if (i == 0) continue;
    Shape& s = shapes[cells.size()];
    if (s.count == 0) s.first = i;
    ++s.count;
    s.cr += cr;
  }
  const Shape* best = nullptr;
  for (const auto& [k, s] : shapes)
    if (!best || s.count > best->count || (s.count == best->count && s.first < best->first))
      best = &s, shape.ncols = k;
  // Rows: lines after the first with the table's field count.
  shape.nrows = best ? best->count : 0;
  shape.cr_default = best && best->cr * 2 > best->count;
  for (uint64_t i = 0; i < nlines; ++i)
    if (i == 0 || shape.nfields[i] != shape.ncols) shape.nfields[i] = 0;
  if (shape.nrows == 0) shape.ncols = 0;
  return shape;
}

// Pass 2: per-column statistics and the choice of each column's encoding.
std::vector<ColumnWriter> choose_encodings(const std::vector<BytesView>& lines, const CellModel& model,
                                           const TableShape& shape) {
  const size_t ncols = shape.ncols;
  const uint64_t nrows = shape.nrows;
  std::vector<BytesView> cells;
  std::vector<ColumnStats> stats(ncols);
  const uint64_t dict_limit = std::min(nrows / kDictRatio, kDictMax);
  uint64_t row = 0;
  for (uint64_t i = 0; i < lines.size(); ++i) {
    if (!shape.nfields[i]) continue;
    BytesView line = lines[i];
    model.strip(line);
    model.split(line, cells);
    for (size_t c = 0; c < ncols; ++c) stats[c].add(cells[c], row, dict_limit);
    ++row;
  }
  std::vector<ColumnWriter> cols(ncols);
  for (size_t c = 0; c < ncols; ++c) {
    ColumnStats& st = stats[c];
    ColumnWriter& w = cols[c];
    auto [nf, num_fit] = st.best_num();
    uint64_t time_fit = st.time ? st.time_fit : 0;
    uint64_t typed_fit = std::max(num_fit, time_fit);
    if (typed_fit > 0 && typed_fit * kTypedShareDen >= nrows * kTypedShareNum) {
      w.affix = *st.affix;
      if (time_fit > num_fit) {
        w.kind = K_TIME;
        w.time = *st.time;
      } else {
        w.kind = K_NUM;
        w.num = nf;
      }
    } else if (st.dict_ok) {
      w.kind = K_DICT;
      // Most frequent first (short ids), ties in first-seen order.
      std::vector<std::pair<BytesView, std::pair<uint64_t, uint64_t>>> order(st.counts.begin(), st.counts.end());
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.second.first != b.second.first ? a.second.first > b.second.first
                                                 : a.second.second < b.second.second;
      });
      w.vocab.reserve(order.size());
      for (const auto& e : order) {
        w.ids.emplace(e.first, w.vocab.size());
        w.vocab.push_back(e.first);
      }
    }
    st.counts = {};
  }
  return cols;
}

// Pass 3: the rows into the column writers; the verbatim lines and the
// rows whose CR differs from the default into their streams.
struct RowStreams {
  Bytes verbatim, cr;
  uint64_t nverbatim = 0;
};

RowStreams write_rows(const std::vector<BytesView>& lines, const CellModel& model, const TableShape& shape,
                      std::vector<ColumnWriter>& cols) {
  Bytes verbatim_body, cr_body;
  uint64_t nverbatim = 0, prev_verb = 0, ncr = 0, prev_cr = 0;
  std::vector<BytesView> cells;
  uint64_t row = 0;
  for (uint64_t i = 0; i < lines.size(); ++i) {
    BytesView line = lines[i];
    if (!shape.nfields[i]) {
      append_varint(verbatim_body, nverbatim == 0 ? i : i - prev_verb - 1);
      append_varint(verbatim_body, line.size());
      verbatim_body.append(line);
      prev_verb = i;
      ++nverbatim;
      continue;
    }
    bool cr = model.strip(line);
    if (cr != shape.cr_default) {
      append_varint(cr_body, ncr == 0 ? row : row - prev_cr - 1);
      prev_cr = row;
      ++ncr;
    }
    model.split(line, cells);
    for (size_t c = 0; c < shape.ncols; ++c) cols[c].add(row, cells[c]);
    ++row;
  }
  RowStreams out;
  out.verbatim = base::encode_varint(nverbatim);
  out.verbatim += verbatim_body;
  out.cr = base::encode_varint(ncr);
  out.cr += cr_body;
  out.nverbatim = nverbatim;
  return out;
}

// How many columns of each kind, and exceptions (for the stats).
struct KindCounts {
  uint64_t num = 0, time = 0, dict = 0, text = 0, exceptions = 0;
};

// A typed column's header in the meta: the shortest of plain (unsigned
// when no value is negative) and delta, chosen now, then its flags, affix
// and number format or time pattern.
void append_typed_header(ColumnWriter& w, Bytes& meta) {
  bool use_unsigned = !w.negative;
  if (use_unsigned) w.main.swap(w.unsigned_plain);
  bool use_delta = w.delta.size() < w.main.size();
  if (use_delta) {
    w.main.swap(w.delta);
    use_unsigned = false;
  }
  uint8_t flags = (use_delta ? C_DELTA : 0) | (use_unsigned ? C_UNSIGNED : 0) |
                  (w.kind == K_NUM && w.num.point == ',' ? C_COMMA : 0) |
                  (w.kind == K_NUM && w.scales_vary ? C_SCALES : 0) | (w.affix.empty() ? 0 : C_AFFIX);
  meta += static_cast<char>(flags);
  if (!w.affix.empty()) {
    for (const std::string* t : {&w.affix.prefix, &w.affix.suffix}) {
      append_varint(meta, t->size());
      meta += *t;
    }
  }
  if (w.kind == K_NUM) {
    meta += static_cast<char>(w.num.scale);
    meta += static_cast<char>(w.num.width);
  } else {
    w.time.save(meta);
  }
}

// Column parts go to at most kMaxGroups groups of neighbouring columns,
// each part kind of a group one stream, the parts back to back; "layout"
// holds every part's length. So a wide table makes few streams.
void set_column_streams(std::vector<ColumnWriter>& cols, kz9::StreamSet& streams) {
  const size_t ncols = cols.size();
  const size_t ngroups = std::min<size_t>(ncols, kMaxGroups);
  std::vector<std::array<Bytes, kParts>> groups(ngroups);
  Bytes layout;
  for (size_t c = 0; c < ncols; ++c) {
    ColumnWriter& w = cols[c];
    std::array<Bytes, kParts> parts;
    parts[0] = std::move(w.main);
    if (w.kind == K_DICT) {
      for (size_t k = 0; k < w.vocab.size(); ++k) {
        if (k) parts[1] += '\n';
        parts[1].append(w.vocab[k]);
      }
    }
    if (w.kind == K_NUM && w.scales_vary) parts[2] = std::move(w.scales);
    if (w.nexc > 0) {
      parts[3] = base::encode_varint(w.nexc);
      parts[3] += w.exc;
    }
    auto& g = groups[group_of(c, ncols, ngroups)];
    for (size_t k = 0; k < kParts; ++k) {
      append_varint(layout, parts[k].size());
      g[k] += parts[k];
    }
  }
  if (ncols > 0) streams.set("layout", std::move(layout));
  for (size_t g = 0; g < ngroups; ++g)
    for (size_t k = 0; k < kParts; ++k)
      if (!groups[g][k].empty()) streams.set(part_name(g, k), std::move(groups[g][k]));
}

}  // namespace

kz9::LinesResult ColumnarDelimited::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  const CellModel model(delimiter_);
  const uint64_t nlines = lines.size();
  const TableShape shape = find_shape(lines, model, quote_aware_ && model.quotes);
  std::vector<ColumnWriter> cols = choose_encodings(lines, model, shape);
  RowStreams rows = write_rows(lines, model, shape, cols);

  Bytes meta;
  meta += static_cast<char>(kVersion);
  append_varint(meta, nlines);
  meta += static_cast<char>(trailing_nl ? 1 : 0);
  meta += static_cast<char>((quote_aware_ ? F_QUOTE_AWARE : 0) | (shape.cr_default ? F_CR_DEFAULT : 0));
  append_varint(meta, delimiter_.size());
  meta += delimiter_;
  append_varint(meta, shape.ncols);
  append_varint(meta, shape.nrows);
  KindCounts counts;
  for (ColumnWriter& w : cols) {
    meta += static_cast<char>(w.kind);
    if (w.kind == K_NUM || w.kind == K_TIME) append_typed_header(w, meta);
    counts.num += w.kind == K_NUM;
    counts.time += w.kind == K_TIME;
    counts.dict += w.kind == K_DICT;
    counts.text += w.kind == K_TEXT;
    counts.exceptions += w.nexc;
  }

  kz9::LinesResult out;
  out.streams.set("meta", std::move(meta));
  out.streams.set("verbatim", std::move(rows.verbatim));
  out.streams.set("cr", std::move(rows.cr));
  set_column_streams(cols, out.streams);
  out.stats.set("lines", nlines);
  out.stats.set("rows", shape.nrows);
  out.stats.set("verbatim", rows.nverbatim);
  out.stats.set("columns", static_cast<uint64_t>(shape.ncols));
  out.stats.set("numeric", counts.num);
  out.stats.set("temporal", counts.time);
  out.stats.set("vocab", counts.dict);
  out.stats.set("text", counts.text);
  out.stats.set("exceptions", counts.exceptions);
  return out;
}

namespace {

// Decoder state of one column: a cursor over its streams.
struct ColumnReader {
  uint8_t kind = K_TEXT;
  uint8_t flags = 0;
  NumFormat num;
  TimeFormat time;
  BytesView prefix, suffix;  // text around every typed value
  BytesView main, scales, exc;
  size_t mp = 0, sp = 0, ep = 0;
  bool text_done = false;
  std::vector<BytesView> vocab;
  uint64_t exc_left = 0;   // exceptions not yet emitted
  uint64_t next_exc = 0;   // row of the next exception
  bool exc_started = false;
  int64_t prev = 0;
  uint64_t nrows = 0;      // rows of the table: bounds exception rows

  void load_next_exception() {
    if (exc_left == 0) return;
    uint64_t gap = read_count(exc, ep, nrows, "columnar: exception row out of range");
    next_exc = exc_started ? next_exc + 1 + gap : gap;
    if (next_exc >= nrows) corrupt("exception row out of range");
    exc_started = true;
  }

  void start() {
    if (kind == K_NUM || kind == K_TIME) {
      if (!exc.empty()) {
        exc_left = read_count(exc, ep, exc.size(), "columnar: exception count too large");
        load_next_exception();
      }
    }
    if (kind == K_DICT) {
      size_t p = 0;
      for (;;) {
        size_t nl = vocab_src.find('\n', p);
        if (nl == BytesView::npos) {
          vocab.push_back(vocab_src.substr(p));
          break;
        }
        vocab.push_back(vocab_src.substr(p, nl - p));
        p = nl + 1;
      }
    }
  }

  void emit(uint64_t row, base::DecodedOutput& out) {
    switch (kind) {
      case K_TEXT: {
        if (text_done) corrupt("text column holds too few cells");
        const char* end = main.data() + main.size();
        const char* next = out.append_until(main.data() + mp, end, '\n');
        // The last cell has no "\n" after it: the stream ends right there.
        if (next == end && (main.empty() || main.back() != '\n' || mp == main.size())) text_done = true;
        mp = static_cast<size_t>(next - main.data());
        return;
      }
      case K_DICT:
        out.append(vocab[read_count(main, mp, vocab.size() - 1, "columnar: vocabulary id out of range")]);
        return;
      default:
        break;
    }
    if (exc_left > 0 && next_exc == row) {
      uint64_t len = read_count(exc, ep, exc.size() - ep, "columnar: exception runs past its stream");
      out.append(exc.substr(ep, len));
      ep += len;
      --exc_left;
      load_next_exception();
      return;
    }
    __int128 v;
    if (flags & C_UNSIGNED) {
      auto [u, next] = base::decode_varint(main, mp);
      v = static_cast<__int128>(u);
      mp = next;
    } else {
      auto [d, next] = base::decode_signed_varint(main, mp);
      v = d;
      mp = next;
    }
    if (flags & C_DELTA) v += prev;
    if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max())
      corrupt("value out of range");
    prev = static_cast<int64_t>(v);
    out.append(prefix);
    if (kind == K_NUM) {
      uint8_t s = num.scale;
      if (flags & C_SCALES) {
        if (sp >= scales.size()) corrupt("scale stream too short");
        s = static_cast<uint8_t>(scales[sp++]);
      }
      num.write(prev, s, out);
    } else {
      time.write(prev, out);
    }
    out.append(suffix);
  }

  // True when every stream was read to its end.
  bool finished(uint64_t nrows) const {
    switch (kind) {
      case K_TEXT:
        return nrows == 0 || text_done;
      case K_DICT:
        return mp == main.size();
      default:
        return mp == main.size() && exc_left == 0 && ep == exc.size() && sp == scales.size();
    }
  }

  BytesView vocab_src;
};

}  // namespace

Bytes ColumnarDelimited::decode(const kz9::StreamSet& streams) {
  kz9::DecodeOut out;
  decode_to(streams, out);
  return out.finish();
}

void ColumnarDelimited::decode_into(const kz9::StreamSet& streams, const DecodeSink& sink) {
  kz9::DecodeOut out(&sink);
  decode_to(streams, out);
  out.finish();
}

namespace {

// The head of "meta": version, nlines, trailing, flags, delimiter.
struct MetaHead {
  uint64_t nlines = 0;
  bool trailing = false;
  uint8_t flags = 0;
  std::string delim;
};

// Reads the head from the start of `meta`; `p` ends after it.
MetaHead read_meta_head(BytesView meta, size_t& p) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (meta.empty() || static_cast<uint8_t>(meta[0]) != kVersion) corrupt("unknown meta version");
  p = 1;
  MetaHead h;
  h.nlines = read_count(meta, p, kMax, "columnar meta: count too large");
  if (p + 2 > meta.size()) corrupt("meta truncated");
  h.trailing = meta[p++] != 0;
  h.flags = static_cast<uint8_t>(meta[p++]);
  uint64_t dlen = read_count(meta, p, meta.size() - p, "columnar meta: truncated");
  h.delim.assign(meta.substr(p, dlen));
  p += dlen;
  return h;
}

}  // namespace

std::string ColumnarDelimited::stored_delimiter(const kz9::StreamSet& streams) {
  size_t p = 0;
  return read_meta_head(streams.at("meta"), p).delim;
}

void ColumnarDelimited::decode_to(const kz9::StreamSet& streams, kz9::DecodeOut& out) {
  BytesView meta = streams.at("meta");
  size_t p = 0;
  const MetaHead head = read_meta_head(meta, p);
  const uint64_t nlines = head.nlines;
  const bool trailing = head.trailing;
  const uint8_t flags = head.flags;
  const std::string& delim = head.delim;
  uint64_t ncols = read_count(meta, p, meta.size() - p, "columnar meta: truncated");
  uint64_t nrows = read_count(meta, p, nlines, "columnar meta: more rows than lines");
  if ((nrows > 0) != (ncols > 0)) corrupt("rows without columns");
  const bool cr_default = flags & F_CR_DEFAULT;

  std::vector<ColumnReader> cols(ncols);
  for (uint64_t c = 0; c < ncols; ++c) {
    ColumnReader& r = cols[c];
    r.nrows = nrows;
    if (p >= meta.size()) corrupt("meta truncated");
    r.kind = static_cast<uint8_t>(meta[p++]);
    if (r.kind > K_TIME) corrupt("unknown column kind");
    if (r.kind == K_NUM || r.kind == K_TIME) {
      if (p >= meta.size()) corrupt("meta truncated");
      r.flags = static_cast<uint8_t>(meta[p++]);
      if ((r.flags & ~(r.kind == K_NUM ? (C_DELTA | C_SCALES | C_AFFIX | C_UNSIGNED | C_COMMA) : (C_DELTA | C_AFFIX | C_UNSIGNED))) ||
          ((r.flags & C_DELTA) && (r.flags & C_UNSIGNED)))
        corrupt("unknown column flags");
      if (r.flags & C_AFFIX) {
        for (BytesView* t : {&r.prefix, &r.suffix}) {
          uint64_t len = read_count(meta, p, meta.size() - p, "columnar meta: truncated");
          *t = meta.substr(p, len);
          p += len;
        }
      }
      if (r.kind == K_NUM) {
        if (p + 2 > meta.size()) corrupt("meta truncated");
        r.num.scale = static_cast<uint8_t>(meta[p]);
        r.num.width = static_cast<uint8_t>(meta[p + 1]);
        r.num.point = (r.flags & C_COMMA) ? ',' : '.';
        p += 2;
        if (r.num.scale > NumFormat::kMaxScale || r.num.width < 1 || r.num.width > NumFormat::kMaxWidth)
          corrupt("invalid number format");
      } else {
        r.time = TimeFormat::load(meta, p);
      }
    }
  }
  if (p != meta.size()) corrupt("meta too long");

  // Each column's parts, sliced from its group's streams by "layout".
  if (ncols > 0) {
    const size_t ngroups = std::min<size_t>(ncols, kMaxGroups);
    std::vector<std::array<BytesView, kParts>> groups(ngroups);
    std::vector<std::array<size_t, kParts>> used(ngroups, std::array<size_t, kParts>{});
    for (size_t g = 0; g < ngroups; ++g)
      for (size_t k = 0; k < kParts; ++k)
        if (const Bytes* b = streams.find(part_name(g, k))) groups[g][k] = *b;
    BytesView layout = streams.at("layout");
    size_t lp = 0;
    for (uint64_t c = 0; c < ncols; ++c) {
      size_t g = group_of(c, ncols, ngroups);
      std::array<BytesView, kParts> parts;
      for (size_t k = 0; k < kParts; ++k) {
        uint64_t len = read_count(layout, lp, groups[g][k].size() - used[g][k], "columnar layout: part runs past its stream");
        parts[k] = groups[g][k].substr(used[g][k], len);
        used[g][k] += len;
      }
      ColumnReader& r = cols[c];
      r.main = parts[0];
      r.vocab_src = parts[1];
      r.scales = parts[2];
      r.exc = parts[3];
      if (r.kind == K_DICT && r.main.empty()) corrupt("vocabulary column without ids");
      if (!(r.flags & C_SCALES) && !r.scales.empty()) corrupt("scales without the scales flag");
      r.start();
    }
    if (lp != layout.size()) corrupt("layout too long");
    for (size_t g = 0; g < ngroups; ++g)
      for (size_t k = 0; k < kParts; ++k)
        if (used[g][k] != groups[g][k].size()) corrupt("group stream longer than its parts");
  }

  // Verbatim lines: (line index, text), in order.
  BytesView verb = streams.at("verbatim");
  p = 0;
  uint64_t nverb = read_count(verb, p, verb.size(), "columnar verbatim: count too large");
  if (nverb + nrows != nlines) corrupt("line count mismatch");
  std::vector<std::pair<uint64_t, BytesView>> verbatim;
  verbatim.reserve(nverb);
  uint64_t line = 0;
  for (uint64_t k = 0; k < nverb; ++k) {
    uint64_t gap = read_count(verb, p, nlines, "columnar verbatim: line out of range");
    line = k == 0 ? gap : line + 1 + gap;
    if (line >= nlines) corrupt("verbatim line out of range");
    uint64_t len = read_count(verb, p, verb.size() - p, "columnar verbatim: line runs past the stream");
    verbatim.emplace_back(line, verb.substr(p, len));
    p += len;
  }

  // Stored rows whose CR differs from the default.
  BytesView crs = streams.at("cr");
  p = 0;
  uint64_t ncr = read_count(crs, p, crs.size(), "columnar cr: count too large");
  std::vector<uint64_t> cr_rows;
  cr_rows.reserve(ncr);
  uint64_t crow = 0;
  for (uint64_t k = 0; k < ncr; ++k) {
    uint64_t gap = read_count(crs, p, nrows, "columnar cr: row out of range");
    crow = k == 0 ? gap : crow + 1 + gap;
    if (crow >= nrows) corrupt("cr row out of range");
    cr_rows.push_back(crow);
  }

  // Reserved once from the bytes present (numbers and vocabulary ids
  // widen a few times over), never from the declared counts alone.
  uint64_t stream_bytes = 0;
  for (const auto& [name, data] : streams) stream_bytes += data.size();
  out.reserve(std::min(max_output, 8 * stream_bytes));
  base::DecodedOutput& o = out.cursor();
  size_t vi = 0, ci = 0;
  uint64_t row = 0;
  for (uint64_t i = 0; i < nlines; ++i) {
    out.line_end();
    if (i > 0) o.push('\n');
    if (vi < verbatim.size() && verbatim[vi].first == i) {
      o.append(verbatim[vi++].second);
    } else {
      for (uint64_t c = 0; c < ncols; ++c) {
        if (c > 0) o.append(delim);
        cols[c].emit(row, o);
      }
      bool listed = ci < cr_rows.size() && cr_rows[ci] == row;
      if (listed) ++ci;
      if (listed != cr_default) o.push('\r');
      ++row;
    }
    if (out.size() > max_output) corrupt("decoded output too large");
  }
  for (const ColumnReader& r : cols)
    if (!r.finished(nrows)) corrupt("column streams hold more cells than rows");
  if (trailing) o.push('\n');
}

}  // namespace csv_codec
