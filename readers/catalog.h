// KZ9Catalog: many queryable containers as one partitioned data set. The
// constructor opens each file once with a RangeReader, records its schema
// and the global bounds of every numeric column from the zone maps, and
// closes it. A scan skips every file whose recorded bounds (or missing
// column name) rule the predicates out, without opening it, and runs the
// seek reader's block-skipping scan on the others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/value.h"
#include "query/queryable_codec.h"
#include "readers/column_ref.h"

namespace kz9_readers {

struct CatalogEntry {
  std::string path;                       // as opened
  std::string kind;                       // "qcolumnar" or "qjson"
  uint64_t ncols = 0;                     // column count
  std::vector<std::string> names;         // column names (empty when none)
  bool header = false;                    // qcolumnar: its first stored row is a header row
  std::vector<uint8_t> coltypes;          // type code per column
  uint64_t rows = 0;                      // lines of the encoded input
  // qcolumnar: every line is blank, each a row of one empty cell where the
  // data set is of one column (in a wider one, a blank line is no row).
  bool blank_lines_only = false;
  // Column index to (least zone minimum, greatest zone maximum) of the
  // integer and decimal columns whose every row group has a zone map. The
  // zone maps cover only the rows of the row groups: a file that keeps any
  // line outside them (verbatim: a record spanning lines, a line of
  // another shape or off the template) has no bounds, so it is never
  // skipped for them.
  std::map<int64_t, std::pair<kz9::ZoneValue, kz9::ZoneValue>> bounds;
  uint64_t size = 0;                      // file size in bytes
};

struct CatalogScan {
  std::vector<std::vector<std::string>> rows;  // file after file, catalog order
  // files_total, files_scanned, files_skipped, file_bytes_read, total_size, matched.
  base::Stats stats;
};

class KZ9Catalog final {
 public:
  // A directory (its "*.kz9" files, sorted), or a wildcard pattern (its
  // matches, sorted; nothing matched gives no entries). Files that are not
  // queryable, and files that are no archive at all, are left out; every
  // other error propagates.
  explicit KZ9Catalog(const std::string& files);
  // Paths in the caller's order (repeats kept).
  explicit KZ9Catalog(const std::vector<std::string>& files);

  const std::vector<CatalogEntry>& entries() const { return entries_; }

  // The rows of every file, file after file. A file of blank lines only
  // answers rows only when the data set is of one column: when no file
  // holds anything else, or the first that does has one column.
  CatalogScan scan(const RefPredicates& where = {}, const RefProjection& select = std::nullopt) const;
  // The column count of the data set: that of the first file holding a
  // line that is not blank (else the first file's; 0 without files).
  uint64_t width() const;
  // Empty without entries; else files, kind, columns, names (of the first
  // entry) and total_rows.
  base::Stats schema() const;

  // The calls of a single archive (queryable_archive.h) over the data set:
  // the first file's kind (empty without files), the rows of every file,
  // the first file's column names (absent without files or names), and
  // scan with integer keys, its rows and the catalog's statistics
  // (files_total, ...) in a QueryResult.
  std::string archive_kind() const { return entries_.empty() ? std::string() : entries_.front().kind; }
  uint64_t row_count() const;
  std::optional<std::vector<std::string>> column_names() const;
  kz9::QueryResult query(const kz9::Predicates& where = {}, const kz9::Projection& select = std::nullopt) const;

  // False when the entry's bounds prove no row can satisfy `where`, or it
  // lacks a column the predicates name.
  static bool _file_can_match(const CatalogEntry& entry, const RefPredicates& where);
  // The column index `col` denotes in the entry (digit texts included), or
  // absent. Not compared with the column count.
  static std::optional<int64_t> _idx(const CatalogEntry& entry, const ColumnRef& col);

 private:
  void add_files(const std::vector<std::string>& paths);
  std::vector<CatalogEntry> entries_;
};

// A predicate operand as a number: a number as is, a text (one pair of
// enclosing double quotes removed) in decimal floating-point syntax;
// absent for anything else.
std::optional<double> _num(const base::Json& x);

}  // namespace kz9_readers
