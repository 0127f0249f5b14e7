#include "readers/queryable_archive.h"

#include <cmath>
#include <variant>

#include "container/framing.h"
#include "container/kz9.h"
#include "core/decimal.h"
#include "core/lines.h"
#include "core/program.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/block_codec.h"
#include "query/engine.h"
#include "query/number_grammar.h"
#include "query/type_codes.h"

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

std::exception_ptr not_queryable_file(const std::string& quoted) {
  return std::make_exception_ptr(
      NotQueryable(quoted + " is not a queryable KZ-9 file; re-compress with `kz9 compress qcolumnar ...` (CSV) or "
                            "`kz9 compress qjson ...` (NDJSON)"));
}

std::exception_ptr not_queryable_container(const std::string& quoted, int codec_id) {
  if (codec_id != kz9::RAW_ID) return not_queryable_file(quoted);
  return std::make_exception_ptr(
      NotQueryable(quoted + " is not a queryable KZ-9 file (it is stored in its raw form); re-compress with "
                            "`kz9 compress qcolumnar ... --keep-queryable` (CSV) or "
                            "`kz9 compress qjson ... --keep-queryable` (NDJSON)"));
}

base::List coltype_names(const std::vector<uint8_t>& coltypes) {
  base::List out;
  for (uint8_t t : coltypes) out.emplace_back(t == kz9_query::T_INT ? "int" : t == kz9_query::T_DEC ? "dec" : "text");
  return out;
}

std::string first_cell(base::BytesView block, uint64_t column, const kz9::MetaRecord& m) {
  base::Bytes payload = kz9_query::_block_payload(block, 0, column, m.checked_blocks);
  kz9_query::check_group_rows(m, 0, column, base::count_byte(payload, '\n') + 1);
  size_t nl = payload.find('\n');
  if (nl != base::Bytes::npos) payload.resize(nl);
  return payload;
}

NumberCell read_number_cell(std::string_view raw, uint8_t type, bool json, std::string& value) {
  if (raw.empty() || (!json && raw == "\"\"")) return NumberCell::kNull;
  std::string_view cell = raw;
  if (raw.front() == '"') {
    // A JSON string is text, also where it spells a number ("443" on a
    // line kept verbatim).
    if (json) return NumberCell::kText;
    value = base::csv_unquote(raw);
    cell = value;
  }
  // A number written to stay text (DuckDB's own CSV reader keeps such a
  // column as VARCHAR, and a number would lose what the cell says).
  if (kz9_query::number_kept_as_text(cell)) return NumberCell::kText;
  if (json) {
    // A JSON number as it is written.
    if (type == kz9_query::T_INT) return base::try_parse_int(cell) ? NumberCell::kNumber : NumberCell::kText;
    if (!base::try_parse_real(cell)) return NumberCell::kText;
  } else {
    // A table's cell as DuckDB reads it, white space around it allowed.
    const kz9_query::TypedNumber n = kz9_query::typed_number(cell);
    if (type == kz9_query::T_INT) return n == kz9_query::TypedNumber::kInt ? NumberCell::kNumber : NumberCell::kText;
    if (n == kz9_query::TypedNumber::kNone) return NumberCell::kText;
  }
  // A decimal a double would change arrives exactly as text instead.
  const std::string_view bare = base::trim(cell);
  if (base::read_decimal(bare) && !base::survives_double(bare)) return NumberCell::kText;
  return NumberCell::kNumber;
}

std::string column_name_text(base::BytesView stored) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (stored.substr(0, bom.size()) == bom) stored.remove_prefix(bom.size());
  return base::is_valid_utf8(stored) ? std::string(stored) : base::latin1_to_utf8(stored);
}

base::Bytes ArchiveSource::fetch(uint64_t off, uint64_t n, Traffic& traffic, Reuse) const {
  base::Bytes scratch;
  base::BytesView got = read(off, n, scratch);
  traffic.bytes += got.size();
  traffic.requests += 1;
  if (got.data() == scratch.data() && got.size() == scratch.size()) return scratch;
  return base::Bytes(got);
}

QueryableArchive::QueryableArchive(std::unique_ptr<ArchiveSource> source, const std::string& shown,
                                   const HeadRules& rules)
    : source_(std::move(source)), in_memory_(source_->memory().has_value()) {
  const bool memory = in_memory_;
  // The head is read through a window (one read of the medium per window,
  // not one per varint); bytes in memory are read in place, so the
  // directory reader lends the stored streams instead of copying them.
  base::WindowedSource windowed(*source_, rules.window);
  const base::MemorySource bytes(source_->memory().value_or(base::BytesView()));
  const base::ByteSource& in = memory ? static_cast<const base::ByteSource&>(bytes) : windowed;
  if (rules.check_framing) {
    base::WindowedSource framing_in(*source_, rules.window);
    kz9::check_framing(memory ? static_cast<const base::ByteSource&>(bytes) : framing_in);
  }
  if (!rules.check_framing_after_head) {
    open_head(in, shown, rules);
    return;
  }
  // The medium learns its size with its first answer (or refuses to be
  // read): the framing check always sees the end.
  auto framing = [&](bool ends_only) {
    if (!source_->size()) throw kz9::KZ9Error(shown + ": the object's size is unknown");
    if (ends_only)
      kz9::check_framing_ends(*source_);
    else
      kz9::check_framing(*source_);
  };
  try {
    open_head(in, shown, rules);
  } catch (const base::Error& e) {
    // A damaged file often looks like another kind of file at its head,
    // or like an archive of a codec no reader queries. An archive of
    // another form gets its verdict from its head and last bytes where
    // the rest is not at hand already: its frames or entries, which no
    // query reads, would cost a read each.
    if (!base::is_damage(e) && !e.no_container() && !dynamic_cast<const NotQueryable*>(&e)) throw;
    try {
      framing(dynamic_cast<const NotQueryable*>(&e) != nullptr && !source_->holds_all());
    } catch (const base::FramingDamage&) {
      throw;  // the verdict every command gives the file
    } catch (...) {
      // The medium failed the check too: the head's own failure is told.
    }
    throw;
  }
  framing(false);
}

void QueryableArchive::open_head(const base::ByteSource& in, const std::string& shown, const HeadRules& rules) {
  const bool memory = in_memory_;
  base::Bytes scratch;
  base::BytesView head = in.read(0, 5, scratch);
  if (head.size() < 4 || !kz9::is_whole_magic(head.substr(0, 4))) std::rethrow_exception(rules.not_container(shown));
  const bool checked = kz9::is_checked_magic(head.substr(0, 4));
  if (head.size() < 5) std::rethrow_exception(rules.no_codec_id(shown));
  const int id = base::byte_at(head, 4);
  std::optional<std::string> kind = queryable_kind(id);
  if (!kind) std::rethrow_exception(rules.not_queryable(shown, id));
  kind_ = *kind;

  // The directory, meta and index are checked before they are used; the
  // blocks are checked one by one as they are read.
  kz9::DirectoryRules dir_rules = rules.directory;
  dir_rules.checked = checked;
  if (!checked) kz9::warn_unchecked_directory(shown);
  if (memory) {
    // Every stream is read; the stored ones (the blocks) stay in memory.
    dir_rules.located.clear();
    dir_rules.lend_stored = true;
    dir_rules.checked_by_blocks = BLOCKS_STREAM;
  } else {
    dir_rules.located = BLOCKS_STREAM;
  }
  // A failure of the codec on these bytes is damage of the archive, raised
  // as its one KZ9Error (the directory's own faults are KZ9Errors already).
  const std::string damaged = "the " + kind_ + " directory, meta or index do not decode";
  kz9::StreamDirectory dir = base::decoding(damaged, [&] { return kz9::read_stream_directory(in, 5, dir_rules); });
  streams_ = std::move(dir.streams);
  if (dir.located) {
    blocks_off_ = dir.located->offset;
    blocks_len_ = dir.located->length;
  } else if (streams_.contains(BLOCKS_STREAM)) {
    blocks_len_ = streams_.view(BLOCKS_STREAM).size();
  }
  const bool has_blocks = dir.located || streams_.contains(BLOCKS_STREAM);
  if (!streams_.contains("meta") || !streams_.contains("index") || (rules.need_blocks && !has_blocks))
    throw kz9::KZ9Error("not a queryable container (missing meta/index/blocks)");
  codec_ = make_query_codec(kind_);
  base::decoding(damaged, [&] {
    meta_ = codec_->read_meta(streams_);
    entries_ = codec_->_parse_index(streams_.at("index"), meta_);
  });
}

std::optional<std::vector<std::string>> QueryableArchive::fields() const {
  if (kind_ != "qjson") return std::nullopt;
  std::vector<std::string> names =
      base::decoding("the qjson field names do not decode", [&] { return codec_->field_names(streams_); });
  for (std::string& name : names) name = column_name_text(name);
  return names;
}

std::optional<std::vector<std::string>> QueryableArchive::column_names() const {
  std::optional<std::vector<std::string>> own = header_names();
  if (!own || own->empty()) return std::nullopt;
  return unique_column_names(own, meta_.ncols);
}

std::optional<std::vector<std::string>> QueryableArchive::header_names() const {
  if (kind_ == "qjson") return fields();
  // The stored decision says whether the first row names the columns; a
  // first row of data names nothing.
  if (!meta_.header || meta_.nrg == 0 || meta_.ncols == 0) return std::nullopt;
  std::vector<std::string> names;
  Traffic traffic;
  for (uint64_t c = 0; c < meta_.ncols; ++c) {
    const kz9::IndexEntry& e = entries_.at(c);
    // A header cell is kept as written: its name is the cell's value. The
    // first row group's blocks are read again by most queries.
    names.push_back(
        base::csv_unquote(column_name_text(first_cell(block(e.off, e.clen, traffic, Reuse::kAgain), c, meta_))));
  }
  return names;
}

std::vector<std::string> QueryableArchive::typed_names(const std::optional<std::vector<std::string>>& given) const {
  return unique_column_names(given ? given : header_names(), meta_.ncols);
}

int64_t QueryableArchive::resolve_ref(const ColumnRef& col, NameCache& names) const {
  if (std::holds_alternative<int64_t>(col)) return std::get<int64_t>(col);
  const std::string& text = std::get<std::string>(col);
  if (auto n = numeric_ref(text)) return *n;
  if (!names.loaded) {
    names.names = column_names();
    names.loaded = true;
  }
  if (auto i = match_ref(col, names.names)) return *i;
  if (auto i = positional_ref(text, meta_.ncols)) return *i;
  throw unknown_column(col, names.names);
}

const kz9::IndexEntry& QueryableArchive::entry(uint64_t g, int64_t col) const {
  if (col < 0 || static_cast<uint64_t>(col) >= meta_.ncols || static_cast<uint64_t>(col) >= meta_.coltypes.size())
    throw base::IndexError("column index " + std::to_string(col) + " out of range");
  return entries_.at(g * meta_.ncols + static_cast<uint64_t>(col));
}

namespace {

// Whether every zone map of a decimal column holds whole numbers at both
// ends, so that its cells may all be integers ("-0", "1e3").
bool whole_bounds(const std::vector<kz9::IndexEntry>& entries, uint64_t ncols, uint64_t nrg, int64_t col) {
  for (uint64_t g = 0; g < nrg; ++g) {
    const kz9::IndexEntry& e = entries.at(g * ncols + static_cast<uint64_t>(col));
    for (const kz9::ZoneValue* v : {&e.zmin, &e.zmax}) {
      const auto* d = std::get_if<double>(v);
      if (d && !(std::nearbyint(*d) == *d && *d >= -0x1p63 && *d < 0x1p63)) return false;
    }
  }
  return true;
}

}  // namespace

uint8_t QueryableArchive::typed_coltype(int64_t col) const {
  if (col < 0 || static_cast<uint64_t>(col) >= meta_.ncols || static_cast<uint64_t>(col) >= meta_.coltypes.size())
    throw base::IndexError("column index " + std::to_string(col) + " out of range");
  const uint8_t stored = meta_.coltypes[col];
  const bool json = kind_ == "qjson";
  // A stored integer is a canonical one. A table's decimal column may hold
  // integers only, written otherwise ("-0"), which its zone maps can rule
  // out; a JSON number keeps its stored type.
  if (stored == kz9_query::T_INT || (stored == kz9_query::T_DEC && (json || !whole_bounds(entries_, meta_.ncols, meta_.nrg, col))))
    return stored;
  // Text columns carry no zone map, so what their non-empty cells are is
  // only in their blocks. They are read in order, one block at a time, and
  // the first cell that decides the column ends the walk: a column of words
  // costs its first block, and only a column of numbers and empty cells,
  // which the typed read decompresses anyway, is read whole.
  kz9_query::ColTypeTracker json_type;  // a JSON value as it is written
  kz9_query::TypedColType table_type;   // a table's cell as DuckDB reads it
  Traffic traffic;
  const std::string damaged = "the " + kind_ + " rows do not decode";
  for (uint64_t g = 0; g < meta_.nrg; ++g) {
    const kz9::IndexEntry& e = entry(g, col);
    const bool more = base::decoding(
        damaged,
        [&] {
          const base::Bytes payload = kz9_query::_block_payload(block(e.off, e.clen, traffic), g, col, meta_.checked_blocks);
          const std::vector<base::BytesView> cells = kz9_query::split_cells(payload);
          kz9_query::check_group_rows(meta_, g, static_cast<uint64_t>(col), cells.size());
          std::string scratch;
          for (size_t i = (g == 0 && meta_.header) ? 1 : 0; i < cells.size(); ++i) {
            if (codec_->_empty_cell(cells[i])) continue;
            const base::BytesView text = codec_->_typed_text(cells[i], scratch);
            if (json) {
              json_type.add(text);
              if (!json_type.int_ok && !json_type.dec_ok) return false;
            } else {
              table_type.add(text);
              // A decimal column is one once a decimal came: its cells are
              // all decimals.
              if (table_type.is_text() || (stored == kz9_query::T_DEC && table_type.type() == kz9_query::T_DEC))
                return false;
            }
          }
          return true;
        },
        base::DamageScope::kBesideUserInput);
    if (!more) break;
  }
  return json ? json_type.type() : table_type.type();
}

uint8_t QueryableArchive::typed_table_coltype(int64_t col) const {
  const uint8_t type = typed_coltype(col);
  if (type == kz9_query::T_TEXT) return type;
  // A table's stored integers are canonical 64-bit integers, which every
  // typed reader takes: only lines kept outside its row groups (a count of
  // 0 opens "verbatim") may hold other values.
  if (kind_ == "qcolumnar" && meta_.coltypes[col] == kz9_query::T_INT &&
      (!streams_.contains("verbatim") || streams_.view("verbatim").substr(0, 1) == std::string_view("\0", 1)))
    return type;
  // Every value of the column, those of records kept outside the row
  // groups included, as the typed readers take them from a query.
  const kz9::QueryResult q = query({}, std::vector<int64_t>{col});
  const bool json = kind_ == "qjson";
  std::string value;
  for (const auto& row : q.rows)
    if (read_number_cell(row.at(0), type, json, value) == NumberCell::kText) return kz9_query::T_TEXT;
  return type;
}

std::optional<std::pair<int64_t, int64_t>> QueryableArchive::column_bounds(int64_t col) const {
  if (col < 0 || static_cast<uint64_t>(col) >= meta_.coltypes.size())
    throw base::IndexError("column index " + std::to_string(col) + " out of range");
  if (meta_.coltypes[col] != kz9_query::T_INT || meta_.nrg == 0) return std::nullopt;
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

bool QueryableArchive::is_monotonic(int64_t col) const {
  if (col < 0 || static_cast<uint64_t>(col) >= meta_.coltypes.size())
    throw base::IndexError("column index " + std::to_string(col) + " out of range");
  if (meta_.coltypes[col] != kz9_query::T_INT || meta_.nrg == 0) return false;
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

base::Bytes QueryableArchive::block(uint64_t off, uint64_t clen, Traffic& traffic, Reuse reuse) const {
  if (off > blocks_len_ || clen > blocks_len_ - off || (blocks_off_ && off > UINT64_MAX - *blocks_off_))
    throw base::ValueError("block range [" + std::to_string(off) + "," +
                           (static_cast<unsigned __int128>(off) + clen > UINT64_MAX ? std::string("overflow")
                                                                                      : std::to_string(off + clen)) +
                           ") outside blocks region (len " + std::to_string(blocks_len_) + ")");
  if (clen == 0) return {};
  // The medium may end inside the block.
  base::Bytes got = in_memory_ ? base::Bytes(streams_.view(BLOCKS_STREAM).substr(static_cast<size_t>(off),
                                                                                 static_cast<size_t>(clen)))
                               : source_->fetch(*blocks_off_ + off, clen, traffic, reuse);
  if (got.size() != clen)
    throw kz9::KZ9Error("block at offset " + std::to_string(off) + " cut short: " + std::to_string(got.size()) +
                        " of " + std::to_string(clen) + " bytes in the archive");
  return got;
}

base::Bytes QueryableArchive::read_block(uint64_t off, uint64_t clen) const {
  Traffic traffic;
  return block(off, clen, traffic);
}

kz9::QueryResult QueryableArchive::run_query(const kz9::Predicates& where, const kz9::Projection& select,
                                             std::optional<uint64_t> max_rows, Traffic& traffic,
                                             const kz9::RowsSink& sink) const {
  // The request's own refusals (a column out of range, a range mixing a
  // number and a text) pass; what only damaged blocks give is damage.
  const std::string damaged = "the " + kind_ + " rows do not decode";
  // In memory the codec cuts its blocks from the lent "blocks" stream.
  if (in_memory_)
    return base::decoding(damaged, [&] { return codec_->query(streams_, where, select, nullptr, max_rows, sink); },
                          base::DamageScope::kBesideUserInput);
  kz9::ReadBlock read_block = [&](uint64_t off, uint64_t clen) { return block(off, clen, traffic); };
  return base::decoding(damaged, [&] { return codec_->query(streams_, where, select, read_block, max_rows, sink); },
                        base::DamageScope::kBesideUserInput);
}

void QueryableArchive::add_stats(base::Stats&, const Traffic&) const {}

kz9::QueryResult QueryableArchive::query(const kz9::Predicates& where, const kz9::Projection& select,
                                         std::optional<uint64_t> max_rows, const kz9::RowsSink& sink) const {
  Traffic traffic;
  kz9::QueryResult r = run_query(where, select, max_rows, traffic, sink);
  add_stats(r.stats, traffic);
  return r;
}

}  // namespace kz9_readers
