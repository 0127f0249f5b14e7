// An archive as a typed table: read_kz9 pushes the projection and the
// predicates down to the in-memory reader, then turns the matching cells
// into int64, double or UTF-8 string columns (by the column's type as its
// non-empty cells make it, QueryableArchive::typed_coltype, or a
// per-column override), one record batch. schema_of lists the archive's
// columns with the DuckDB type each becomes.
//
// Cells are read as the table reads them: a quoted field of a delimited
// table without its quotes (inner quotes undoubled); a qjson cell as the
// value it spells (a string its decoded text, null a NULL, other values as
// written); an empty or quoted empty ("") cell of a number column, and a
// field that a record of another field count lacks, is NULL.
// Text that is UTF-8 stays as it is; other byte strings are read
// as Latin-1. Columns are named by the
// caller's `names` (entry i names archive column i), else by the schema
// sidecar, else by the header row (without its quotes) or the qjson field
// names, else c0, c1, ...; an empty name becomes c<i> and a repeated one
// (compared without case, as DuckDB does) gets "_1", "_2", ....
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridges/arrow_table.h"
#include "core/errors.h"
#include "query/queryable_codec.h"
#include "readers/column_ref.h"

namespace kz9_bridges {

// A column reference: an integer is a position, a text is always a name.
using ColumnRef = kz9_readers::ColumnRef;

struct ReadOptions {
  std::optional<std::vector<ColumnRef>> columns;                 // absent: every column
  std::vector<std::pair<ColumnRef, kz9::Predicate>> where;        // empty: no filter
  std::vector<std::string> names;                                // empty: the archive's own names
  std::vector<std::pair<std::string, std::string>> types;        // output name -> "int", "double", "float", "string"
};

struct ReadResult {
  Table table;
  kz9::Stats stats;  // the reader's counters, unchanged
};

// Index of a reference: a name's first position in `names` (ValueError when
// absent), an integer as it is (IndexError outside 0..ncols-1).
int64_t _resolve(const ColumnRef& col, const std::vector<std::string>& names, int64_t ncols);

// The archive as a table. Raises the reader's errors (NotQueryable, file
// errors), the sidecar's (a sidecar naming another count of columns is a
// ValueError), ValueError for an unknown name or a cell that does not convert,
// IndexError for an index outside the table or `names` too short.
ReadResult read_kz9(const std::string& path, const ReadOptions& options = {});

// A column that read_kz9 reads as text although its type is a number's:
// a cell of it that the number type does not read (a record kept outside
// the row groups, "00501") turned it to text.
class ColumnsRetyped : public base::ValueError {
 public:
  explicit ColumnsRetyped(std::vector<size_t> columns)
      : base::ValueError("columns read as text past their first rows"), columns_(std::move(columns)) {}
  const std::vector<size_t>& columns() const { return columns_; }

 private:
  std::vector<size_t> columns_;
};

// The archive's whole table as read_kz9 reads it with no options but
// `names` (the same names, types, rows and cells), produced a batch at a
// time: its rows are read a row group at a time on a thread of its own
// while the consumer takes the batches, so neither the rows nor the table
// are ever held whole. Each batch but the last holds a multiple of 2048
// rows (what DuckDB takes at once). A column's type is fixed before the
// first batch: the columns in `as_text` are text; a number column that a
// later cell turns to text makes next() raise ColumnsRetyped, and
// text_columns() names every such column up front. Raises what read_kz9
// raises.
std::unique_ptr<BatchSource> kz9_batches(const std::string& path, const std::vector<std::string>& names = {},
                                         const std::vector<size_t>& as_text = {});
// The number columns read_kz9 reads as text, found by reading the number
// columns a row group at a time.
std::vector<size_t> text_columns(const std::string& path, const std::vector<std::string>& names = {});

struct SchemaEntry {
  std::string name, kz9_type, duckdb_type;
};
// One entry per archive column: name, "int"/"dec"/"text" (the typed
// column type, typed_coltype), and "BIGINT", "DOUBLE" or "VARCHAR".
std::vector<SchemaEntry> schema_of(const std::string& path, const std::vector<std::string>& names = {});

// schema_of's list as multi-line JSON without indentation (the program's print).
std::string schema_json(const std::vector<SchemaEntry>& entries);

}  // namespace kz9_bridges
