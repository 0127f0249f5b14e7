#include "bridges/duckdb_bridge.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "core/decimal.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "bridges/schema_sidecar.h"
#include "query/predicate.h"
#include "query/type_codes.h"
#include "readers/kz9_reader.h"

namespace kz9_bridges {
namespace {

int64_t cell_int(std::string_view cell) {
  try {
    return base::parse_int(cell);
  } catch (const base::OverflowError&) {
    throw base::ConversionError("cell is out of the 64-bit integer range: " + base::text_literal(cell));
  } catch (const base::ValueError& e) {
    throw base::ConversionError(e.what());
  }
}

double cell_double(std::string_view cell) {
  const std::optional<double> d = base::try_parse_real(cell);
  if (!d) throw base::ConversionError("could not convert cell to a number: " + base::text_literal(cell));
  return *d;
}


// The archive's own names for its `n` columns (the reader's typed names:
// the schema sidecar's, else the header row's or the JSON field names).
std::vector<std::string> archive_names(const kz9_readers::KZ9Reader& reader, const std::string& path, int64_t n) {
  return reader.typed_names(sidecar_names(path, static_cast<uint64_t>(n)));
}

std::vector<std::string> effective_names(const kz9_readers::KZ9Reader& reader, const std::string& path,
                                         const std::vector<std::string>& names, int64_t n) {
  return names.empty() ? archive_names(reader, path, n) : names;
}

// Column j of `rows` as a column of `format` ("l", "g" or "u"). Each cell
// is read as the table reads it: a quoted field is the text inside (a
// qjson string arrives as one, decoded); an empty qjson cell (null, or a
// field the record lacks) is NULL, and so is an empty or quoted empty ("")
// cell of a number column, as DuckDB's CSV reader reads both. A cell the record lacks (`lacking`: its rows, ascending) is NULL
// in every column. A value that does not convert to the format is an error when
// `strict`; otherwise a value that does not read as the column's number
// (kz9_readers::read_number_cell: no such number, a decimal whose nearest
// double is another number, so that no value is rounded on its way, a
// number kept as text ("00501", "+5"), a qjson string) leaves the column
// unfinished and false returned.
bool fill_column(OwnedColumn& col, const std::string& format, const std::vector<std::vector<std::string>>& rows,
                 size_t j, const std::vector<uint64_t>& lacking, bool json, bool strict) {
  const int64_t n = static_cast<int64_t>(rows.size());
  col = OwnedColumn{};
  col.format = format;
  auto lacks = lacking.begin();
  const uint8_t type = format == "l" ? kz9_query::T_INT : kz9_query::T_DEC;
  std::string scratch;
  for (int64_t i = 0; i < n; ++i) {
    const std::string& raw = rows[i][j];
    // The value (copied only where it differs from the cell).
    std::optional<std::string> own;
    const bool missing = lacks != lacking.end() && *lacks == static_cast<uint64_t>(i);
    if (missing) ++lacks;
    const bool empty = raw.empty() || (!json && raw == "\"\"");
    const bool null = missing || (empty && (json ? raw.empty() : format != "u"));
    if (!null && format != "u" && !strict &&
        kz9_readers::read_number_cell(raw, type, json, scratch) == kz9_readers::NumberCell::kText)
      return false;
    if (null) {
      col.validity.set_null(i, n);
    } else if (!raw.empty() && raw.front() == '"') {
      own = base::csv_unquote(raw);
    }
    const std::string& cell = own ? *own : raw;
    if (format == "l") {
      std::optional<int64_t> v;
      if (!null) v = strict ? cell_int(cell) : base::try_parse_int(cell);
      if (!null && !v) return false;
      col.ints.values.push_back(null ? 0 : *v);
    } else if (format == "g") {
      std::optional<double> v;
      if (!null) v = strict ? cell_double(cell) : base::try_parse_real(cell);
      if (!null && !v) return false;
      col.doubles.values.push_back(null ? 0 : *v);
    } else if (null) {
      col.strings.push("");
    } else {
      // Cells are bytes: UTF-8 text stays as it is (reading it as Latin-1
      // would garble every non-ASCII character); any other byte string is
      // taken as Latin-1, so the column always holds valid UTF-8.
      col.strings.push(base::is_valid_utf8(cell) ? std::string_view(cell) : base::latin1_to_utf8(cell));
    }
  }
  return true;
}

const std::string& name_at(const std::vector<std::string>& names, int64_t i) {
  if (i < 0 || static_cast<size_t>(i) >= names.size())
    throw base::IndexError("no name for column " + std::to_string(i) + " (" + std::to_string(names.size()) +
                           " names given)");
  return names[i];
}

std::string default_word(uint8_t type) {
  return type == kz9_query::T_INT ? "int" : type == kz9_query::T_DEC ? "double" : "string";
}

// The format a column is read as when no type is asked for: "l", "g" or "u".
std::string default_format(uint8_t type) {
  const std::string word = default_word(type);
  return word == "int" ? "l" : word == "double" ? "g" : "u";
}

// Rows a batch holds: a multiple of DuckDB's 2048-row vector (so a
// consumer's vectors, and the row groups it writes, fall where one batch
// of the whole table would put them), about a million cells at most.
int64_t batch_rows(size_t ncols) {
  const uint64_t vectors = (uint64_t{1} << 20) / (2048 * std::max<uint64_t>(ncols, 1));
  return 2048 * static_cast<int64_t>(std::clamp<uint64_t>(vectors, 1, 60));
}

// Rows of a scan piece by piece, cut into batches of `step` rows: `rows`
// and `lacking` (row within `rows`, column) as the engine hands them on.
struct PendingRows {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::pair<uint64_t, uint64_t>> lacking;

  void add(std::vector<std::vector<std::string>>& more, std::vector<std::pair<uint64_t, uint64_t>>& lack) {
    const uint64_t base = rows.size();
    if (rows.empty()) {
      rows = std::move(more);
    } else {
      rows.reserve(rows.size() + more.size());
      std::move(more.begin(), more.end(), std::back_inserter(rows));
    }
    for (const auto& [r, c] : lack) lacking.emplace_back(base + r, c);
  }
  // The first `n` rows (all when fewer), taken out.
  PendingRows take(size_t n) {
    PendingRows out;
    n = std::min(n, rows.size());
    if (n == rows.size()) {
      std::swap(out, *this);
      return out;
    }
    out.rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.begin() + n));
    rows.erase(rows.begin(), rows.begin() + n);
    size_t k = 0;
    while (k < lacking.size() && lacking[k].first < n) ++k;
    out.lacking.assign(lacking.begin(), lacking.begin() + k);
    lacking.erase(lacking.begin(), lacking.begin() + k);
    for (auto& l : lacking) l.first -= n;
    return out;
  }
};

// The shape every batch of an archive's table has: names, formats, and
// whether its cells are JSON values.
struct TableShape {
  std::vector<std::string> names;
  std::vector<std::string> formats;
  bool json = false;
};

TableShape shape_of(const kz9_readers::KZ9Reader& reader, const std::string& path,
                    const std::vector<std::string>& names, const std::vector<size_t>& as_text) {
  const int64_t n = static_cast<int64_t>(reader.meta().ncols);
  TableShape t;
  const std::vector<std::string> all = effective_names(reader, path, names, n);
  t.json = reader.archive_kind() == "qjson";
  for (int64_t j = 0; j < n; ++j) {
    t.names.push_back(name_at(all, j));
    const bool text = std::find(as_text.begin(), as_text.end(), static_cast<size_t>(j)) != as_text.end();
    t.formats.push_back(text ? "u" : default_format(reader.typed_coltype(j)));
  }
  return t;
}

// The columns of `piece` in the shape's formats; the columns whose cells
// a format does not read go to `failed` (and are left unfinished).
std::vector<OwnedColumn> fill_piece(const TableShape& t, const PendingRows& piece, std::vector<size_t>& failed) {
  std::vector<std::vector<uint64_t>> lacking(t.formats.size());
  for (const auto& [row, at] : piece.lacking)
    if (at < lacking.size()) lacking[at].push_back(row);
  std::vector<OwnedColumn> columns(t.formats.size());
  for (size_t j = 0; j < t.formats.size(); ++j)
    if (!fill_column(columns[j], t.formats[j], piece.rows, j, lacking[j], t.json, false)) failed.push_back(j);
  return columns;
}

// Unwinds a scan whose rows are no longer wanted (not an error: the scan's
// damage wording passes it on unchanged).
struct ScanStopped {};

// The batches of kz9_batches: a thread scans the archive and cuts its rows
// into batches, at most two ahead of the consumer.
class ArchiveBatches final : public BatchSource {
 public:
  ArchiveBatches(const std::string& path, const std::vector<std::string>& names, const std::vector<size_t>& as_text)
      : reader_(path), shape_(shape_of(reader_, path, names, as_text)), step_(batch_rows(shape_.formats.size())) {
    std::vector<Field> f;
    for (size_t j = 0; j < shape_.names.size(); ++j) f.push_back({shape_.names[j], shape_.formats[j]});
    fields_ = std::make_shared<const std::vector<Field>>(std::move(f));
    scanner_ = std::thread([this] { scan(); });
  }
  ~ArchiveBatches() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    scanner_.join();
  }
  ArchiveBatches(const ArchiveBatches&) = delete;
  ArchiveBatches& operator=(const ArchiveBatches&) = delete;

  std::shared_ptr<const std::vector<Field>> fields() const override { return fields_; }

  std::optional<RecordBatch> next() override {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !ready_.empty() || done_; });
    if (!ready_.empty()) {
      RecordBatch b = std::move(ready_.front());
      ready_.pop_front();
      cv_.notify_all();
      return b;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

 private:
  static constexpr size_t kAhead = 2;

  void scan() {
    std::exception_ptr error;
    try {
      reader_.scan({}, std::nullopt, std::nullopt, [&](auto& rows, auto& lacking) {
        pending_.add(rows, lacking);
        while (pending_.rows.size() >= static_cast<size_t>(step_)) hand_on(pending_.take(static_cast<size_t>(step_)));
      });
      if (!pending_.rows.empty()) hand_on(pending_.take(pending_.rows.size()));
    } catch (const ScanStopped&) {
      error = stop_reason_;
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> g(mu_);
    error_ = error;
    done_ = true;
    cv_.notify_all();
  }

  // Builds the batch of `piece` and queues it once there is room.
  void hand_on(PendingRows piece) {
    std::optional<RecordBatch> batch;
    try {
      std::vector<size_t> failed;
      const int64_t n = static_cast<int64_t>(piece.rows.size());
      std::vector<OwnedColumn> columns = fill_piece(shape_, piece, failed);
      if (!failed.empty()) throw ColumnsRetyped(failed);
      piece = PendingRows{};
      batch = make_table(shape_.names, std::move(columns), n).batches().front();
    } catch (...) {
      stop_reason_ = std::current_exception();
      throw ScanStopped{};
    }
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return ready_.size() < kAhead || stopped_; });
    if (stopped_) throw ScanStopped{};
    ready_.push_back(std::move(*batch));
    cv_.notify_all();
  }

  kz9_readers::KZ9Reader reader_;
  TableShape shape_;
  int64_t step_;
  std::shared_ptr<const std::vector<Field>> fields_;
  PendingRows pending_;              // the scanner's alone
  std::exception_ptr stop_reason_;   // the scanner's alone

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<RecordBatch> ready_;
  bool done_ = false;     // the scan has ended (error_ says how)
  bool stopped_ = false;  // the consumer is gone
  std::exception_ptr error_;
  std::thread scanner_;  // last: started once everything above is set
};

}  // namespace

std::unique_ptr<BatchSource> kz9_batches(const std::string& path, const std::vector<std::string>& names,
                                         const std::vector<size_t>& as_text) {
  return std::make_unique<ArchiveBatches>(path, names, as_text);
}

std::vector<size_t> text_columns(const std::string& path, const std::vector<std::string>& names) {
  kz9_readers::KZ9Reader reader(path);
  const TableShape all = shape_of(reader, path, names, {});
  // Only the number columns are read; text takes every cell.
  std::vector<int64_t> numbers;
  TableShape shape;
  shape.json = all.json;
  for (size_t j = 0; j < all.formats.size(); ++j)
    if (all.formats[j] != "u") {
      numbers.push_back(static_cast<int64_t>(j));
      shape.formats.push_back(all.formats[j]);
    }
  std::vector<bool> text(numbers.size(), false);
  if (!numbers.empty())
    reader.scan({}, numbers, std::nullopt, [&](auto& rows, auto& lacking) {
      PendingRows piece;
      piece.add(rows, lacking);
      std::vector<size_t> failed;
      fill_piece(shape, piece, failed);
      for (size_t k : failed) {
        text[k] = true;
        shape.formats[k] = "u";  // known now: no need to read it further
      }
    });
  std::vector<size_t> out;
  for (size_t k = 0; k < numbers.size(); ++k)
    if (text[k]) out.push_back(static_cast<size_t>(numbers[k]));
  return out;
}

int64_t _resolve(const ColumnRef& col, const std::vector<std::string>& names, int64_t ncols) {
  if (const auto* i = std::get_if<int64_t>(&col)) {
    if (*i < 0 || *i >= ncols)
      throw base::IndexError("column index " + std::to_string(*i) + " out of range (" + std::to_string(ncols) +
                             " columns)");
    return *i;
  }
  const std::string& name = std::get<std::string>(col);
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int64_t>(i);
  throw base::ValueError("unknown column name '" + name + "'");
}

ReadResult read_kz9(const std::string& path, const ReadOptions& o) {
  kz9_readers::KZ9Reader reader(path);
  const kz9::MetaRecord& meta = reader.meta();
  int64_t n = static_cast<int64_t>(meta.ncols);
  std::vector<std::string> names = effective_names(reader, path, o.names, n);
  const bool json = reader.archive_kind() == "qjson";

  kz9::Projection projection;
  if (o.columns) {
    projection.emplace();
    for (const auto& c : *o.columns) projection->push_back(_resolve(c, names, n));
  }
  kz9::Predicates where;
  for (const auto& [ref, pred] : o.where) {
    const int64_t i = _resolve(ref, names, n);
    where.emplace_back(i, pred);
  }
  kz9::QueryResult q = reader.scan(where, projection);

  std::vector<int64_t> out_cols;
  if (projection)
    out_cols = *projection;
  else
    for (int64_t i = 0; i < n; ++i) out_cols.push_back(i);

  std::vector<std::string> out_names;
  std::vector<OwnedColumn> columns;
  int64_t rows = static_cast<int64_t>(q.rows.size());
  // The rows whose record lacks each output column.
  std::vector<std::vector<uint64_t>> lacking(out_cols.size());
  for (const auto& [row, at] : q.lacking)
    if (at < lacking.size()) lacking[at].push_back(row);
  std::map<int64_t, uint8_t> typed;  // the type of each column read, found once
  for (size_t j = 0; j < out_cols.size(); ++j) {
    const std::string& name = name_at(names, out_cols[j]);
    std::string word;
    bool asked = false;
    for (const auto& [k, v] : o.types)
      if (k == name && !v.empty()) word = v, asked = true;
    if (!asked) {
      auto t = typed.find(out_cols[j]);
      if (t == typed.end()) t = typed.emplace(out_cols[j], reader.typed_coltype(out_cols[j])).first;
      word = default_word(t->second);
    }
    const std::string format = word == "int" ? "l" : word == "double" || word == "float" ? "g" : "u";
    OwnedColumn col;
    // The archive's type comes from its stored rows; a record kept outside
    // them (verbatim) may hold any value there. Such a column becomes text,
    // so every value arrives as the table reads it; a type the caller asked
    // for stays and a value that does not convert is an error.
    if (!fill_column(col, format, q.rows, j, lacking[j], json, asked))
      fill_column(col, "u", q.rows, j, lacking[j], json, true);
    // A repeated name keeps its first position and takes the later data.
    auto at = std::find(out_names.begin(), out_names.end(), name);
    if (at != out_names.end()) {
      columns[at - out_names.begin()] = std::move(col);
    } else {
      out_names.push_back(name);
      columns.push_back(std::move(col));
    }
  }
  return {make_table(std::move(out_names), std::move(columns), rows), q.stats};
}

std::vector<SchemaEntry> schema_of(const std::string& path, const std::vector<std::string>& names) {
  kz9_readers::KZ9Reader reader(path);
  int64_t n = static_cast<int64_t>(reader.meta().ncols);
  std::vector<std::string> eff = effective_names(reader, path, names, n);
  std::vector<SchemaEntry> out;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t t = reader.typed_coltype(i);
    const std::string w = kz9_readers::coltype_names({t}).at(0).as_str();
    out.push_back({name_at(eff, i), w, w == "int" ? "BIGINT" : w == "dec" ? "DOUBLE" : "VARCHAR"});
  }
  return out;
}

std::string schema_json(const std::vector<SchemaEntry>& entries) {
  base::Json list = base::Json::array();
  for (const auto& e : entries)
    list.push_back(base::Json{{"name", e.name}, {"kz9_type", e.kz9_type}, {"duckdb_type", e.duckdb_type}});
  return base::dump_json(list, base::JsonForm{0, ",", ": ", true});
}

}  // namespace kz9_bridges
