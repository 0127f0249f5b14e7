#include "readers/kz9_reader.h"

#include "codecs/qcsv/block_codec.h"
#include "codecs/qcsv/unquote.h"
#include "codecs/qcsv/type_codes.h"
#include "container/kz9.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_readers {

std::optional<std::string> queryable_kind(int codec_id) {
  const kz9::CodecRow* row = kz9::find_codec(codec_id);
  if (row && row->queryable) return row->domain;
  return std::nullopt;
}

std::unique_ptr<const kz9::QueryableCodec> make_query_codec(const std::string& kind) {
  kz9::CodecPtr c = kz9::make_codec(kind);
  auto* q = dynamic_cast<kz9::QueryableCodec*>(c.get());
  if (!q) throw base::NotImplementedError("codec " + kind + " has no query");
  c.release();
  return std::unique_ptr<const kz9::QueryableCodec>(q);
}

base::List coltype_names(const std::vector<uint8_t>& coltypes) {
  base::List out;
  for (uint8_t t : coltypes) out.emplace_back(t == qcsv_codec::T_INT ? "int" : t == qcsv_codec::T_DEC ? "dec" : "text");
  return out;
}

std::string first_cell(base::BytesView block, uint64_t column) {
  base::Bytes payload = qcsv_codec::_block_payload(block, 0, column);
  size_t nl = payload.find('\n');
  if (nl != base::Bytes::npos) payload.resize(nl);
  // Latin-1: one character per byte, shown as UTF-8 text.
  return base::latin1_to_utf8(payload);
}

void append_delimited_cell(std::string& out, std::string_view cell, std::string_view delim) {
  const bool needs_quotes =
      cell.find_first_of("\"\r\n") != std::string_view::npos || (!delim.empty() && cell.find(delim) != std::string_view::npos);
  // A cell stored as one quoted field ("a,b", "say ""hi""") is printed as
  // it was written.
  bool quoted_field = cell.size() >= 2 && cell.front() == '"' && cell.back() == '"';
  for (size_t i = 1; quoted_field && i + 1 < cell.size(); ++i) {
    if (cell[i] != '"') continue;
    if (i + 2 < cell.size() && cell[i + 1] == '"') {
      ++i;
    } else {
      quoted_field = false;
    }
  }
  if (!needs_quotes || quoted_field) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_delimited_row(std::string& out, const std::vector<std::string>& row, std::string_view delim) {
  for (size_t c = 0; c < row.size(); ++c) {
    if (c) out.append(delim);
    append_delimited_cell(out, row[c], delim);
  }
  out.push_back('\n');
}

std::optional<int64_t> match_ref(const ColumnRef& ref, const std::optional<std::vector<std::string>>& names) {
  if (const auto* i = std::get_if<int64_t>(&ref)) return *i;
  const std::string& text = std::get<std::string>(ref);
  if (auto n = numeric_ref(text)) return n;
  if (!names) return std::nullopt;
  for (size_t k = 0; k < names->size(); ++k)
    if ((*names)[k] == text) return static_cast<int64_t>(k);
  // A quoted header matches with or without its quotes.
  auto bare = [](const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? qcsv_codec::_unquote(s) : s;
  };
  const std::string want = bare(text);
  for (size_t k = 0; k < names->size(); ++k)
    if (bare((*names)[k]) == want) return static_cast<int64_t>(k);
  return std::nullopt;
}

KZ9Reader::KZ9Reader(const std::string& path) : path_(path) {
  base::Bytes blob = base::read_file(path);
  std::optional<std::string> kind;
  if (blob.size() > 4 && base::BytesView(blob).substr(0, 4) == kz9::MAGIC)
    kind = queryable_kind(static_cast<unsigned char>(blob[4]));
  if (!kind)
    throw NotQueryable(base::text_literal(path) +
                       " is not a queryable KZ-9 file; re-compress with `kz9 compress qcolumnar ...` (CSV) or "
                       "`kz9 compress qjson ...` (NDJSON)");
  kind_ = *kind;
  streams_ = kz9::unpack(blob, 5);
  blob = base::Bytes();
  codec_ = make_query_codec(kind_);
  meta_ = codec_->_parse_meta(streams_.at("meta"));
  entries_ = codec_->_parse_index(streams_.at("index"), meta_);
}

base::Stats KZ9Reader::schema() const {
  base::Stats s;
  s.set("kind", kind_);
  s.set("rows", meta_.nlines);
  s.set("structured", meta_.n_struct);
  s.set("columns", meta_.ncols);
  s.set("coltypes", coltype_names(meta_.coltypes));
  s.set("row_groups", meta_.nrg);
  s.set("row_group", meta_.rg);
  s.set("compressed_block_bytes", streams_.at(BLOCKS_STREAM).size());
  if (kind_ == "qjson") {
    base::List f;
    for (auto& n : codec_->field_names(streams_)) f.emplace_back(n);
    s.set("fields", std::move(f));
  } else {
    s.set("delimiter", meta_.delim ? base::Value(base::latin1_to_utf8(*meta_.delim)) : base::Value());
  }
  return s;
}

std::optional<std::vector<std::string>> KZ9Reader::fields() const {
  if (kind_ != "qjson") return std::nullopt;
  return codec_->field_names(streams_);
}

std::optional<std::vector<std::string>> KZ9Reader::column_names() const {
  if (kind_ == "qjson") return codec_->field_names(streams_);
  if (meta_.nrg == 0 || meta_.ncols == 0) return std::nullopt;
  const base::Bytes& blocks = streams_.at(BLOCKS_STREAM);
  std::vector<std::string> names;
  for (uint64_t c = 0; c < meta_.ncols; ++c) {
    const kz9::IndexEntry& e = entries_.at(c);
    if (e.off > blocks.size() || e.clen > blocks.size() - e.off)
      throw kz9::KZ9Error("column block outside the blocks stream");
    names.push_back(first_cell(base::BytesView(blocks).substr(e.off, e.clen), c));
  }
  return names;
}

int64_t KZ9Reader::resolve(const ColumnRef& col) const {
  if (std::holds_alternative<int64_t>(col)) return std::get<int64_t>(col);
  if (auto n = numeric_ref(std::get<std::string>(col))) return *n;
  auto names = column_names();
  if (auto i = match_ref(col, names)) return *i;
  std::string avail;
  if (names && !names->empty()) {
    avail = "[";
    for (size_t k = 0; k < names->size(); ++k) avail += (k ? ", " : "") + base::text_literal((*names)[k]);
    avail += "]";
  } else {
    avail = "use integer indices";
  }
  throw base::KeyError("unknown column/field " + quoted_ref(col) + "; available: " + avail);
}

const kz9::IndexEntry& KZ9Reader::entry(uint64_t g, int64_t col) const {
  if (col < 0 || static_cast<uint64_t>(col) >= meta_.ncols)
    throw base::IndexError("column index " + std::to_string(col) + " out of range");
  return entries_.at(g * meta_.ncols + static_cast<uint64_t>(col));
}

std::optional<std::pair<int64_t, int64_t>> KZ9Reader::column_bounds(int64_t col) const {
  if (col < 0 || static_cast<uint64_t>(col) >= meta_.coltypes.size())
    throw base::IndexError("column index " + std::to_string(col) + " out of range");
  if (meta_.coltypes[col] != qcsv_codec::T_INT || meta_.nrg == 0) return std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> b;
  for (uint64_t g = 0; g < meta_.nrg; ++g) {
    const kz9::IndexEntry& e = entry(g, col);
    const auto* lo = std::get_if<int64_t>(&e.zmin);
    const auto* hi = std::get_if<int64_t>(&e.zmax);
    if (!lo || !hi) continue;
    if (!b) b = std::make_pair(*lo, *hi);
    b->first = std::min(b->first, *lo);
    b->second = std::max(b->second, *hi);
  }
  return b;
}

bool KZ9Reader::is_monotonic(int64_t col) const {
  if (col < 0 || static_cast<uint64_t>(col) >= meta_.coltypes.size())
    throw base::IndexError("column index " + std::to_string(col) + " out of range");
  if (meta_.coltypes[col] != qcsv_codec::T_INT || meta_.nrg == 0) return false;
  std::optional<int64_t> prev_max;
  for (uint64_t g = 0; g < meta_.nrg; ++g) {
    const kz9::IndexEntry& e = entry(g, col);
    const auto* lo = std::get_if<int64_t>(&e.zmin);
    if (!lo) return false;
    if (prev_max && *lo < *prev_max) return false;
    const auto* hi = std::get_if<int64_t>(&e.zmax);
    if (!hi) return false;
    prev_max = *hi;
  }
  return true;
}

kz9::QueryResult KZ9Reader::scan(const kz9::Predicates& where, const kz9::Projection& select,
                                 std::optional<uint64_t> max_rows) const {
  return codec_->query(streams_, where, select, nullptr, max_rows);
}

kz9::QueryResult KZ9Reader::time_range(int64_t col, const base::Json& lo, const base::Json& hi,
                                       const kz9::Projection& select) const {
  kz9::QueryResult r = scan({{col, kz9::Predicate::range(lo, hi)}}, select);
  r.stats.set("monotonic", is_monotonic(col));
  return r;
}

}  // namespace kz9_readers
