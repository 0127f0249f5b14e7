// An archive as a typed table: read_kz9 pushes the projection and the
// predicates down to the in-memory reader, then turns the matching cells
// into int64, double or UTF-8 string columns (by the archive's column type,
// or a per-column override), one record batch. schema_of lists the
// archive's columns with the DuckDB type each becomes.
//
// Text cells that are UTF-8 stay as they are; other byte strings are read
// as Latin-1. Column names are never taken from the archive: they are the caller's
// `names` (entry i names archive column i) or c0, c1, ...
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridges/arrow_table.h"
#include "query/queryable_codec.h"
#include "readers/column_ref.h"

namespace kz9_bridges {

// A column reference: an integer is a position, a text is always a name.
using ColumnRef = kz9_readers::ColumnRef;

struct ReadOptions {
  std::optional<std::vector<ColumnRef>> columns;                 // absent: every column
  std::vector<std::pair<ColumnRef, kz9::Predicate>> where;        // empty: no filter
  std::vector<std::string> names;                                // empty: c0, c1, ...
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
// errors), ValueError for an unknown name or a cell that does not convert,
// IndexError for an index outside the table or `names` too short.
ReadResult read_kz9(const std::string& path, const ReadOptions& options = {});

struct SchemaEntry {
  std::string name, kz9_type, duckdb_type;
};
// One entry per archive column: name, "int"/"dec"/"text", and "BIGINT",
// "DOUBLE" or "VARCHAR".
std::vector<SchemaEntry> schema_of(const std::string& path, const std::vector<std::string>& names = {});

// schema_of's list as multi-line JSON without indentation (the program's print).
std::string schema_json(const std::vector<SchemaEntry>& entries);

}  // namespace kz9_bridges
