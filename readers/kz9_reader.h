// KZ9Reader: one queryable container ("qcolumnar" or "qjson") held whole in
// memory: the QueryableArchive over the file's bytes. The constructor reads
// the file and its directory (the stored "blocks" stream stays in place)
// and parses meta and index; queries then decompress only the column
// blocks they touch. The reader never changes after construction, so one
// reader may serve several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "readers/column_ref.h"
#include "readers/queryable_archive.h"

namespace kz9_readers {

// Appends one printed row: its cells as CSV fields (base::append_csv_field)
// joined by `delim`, ended by "\n".
void append_delimited_row(std::string& out, const std::vector<std::string>& row, std::string_view delim);

class KZ9Reader final : public QueryableArchive {
 public:
  // Reads and parses the file. Raises NotQueryable "'<path>' is not a
  // queryable KZ-9 file; re-compress with ..." (wrong magic, too short, or
  // a codec other than qcolumnar/qjson; not_queryable_container), the file
  // system's errors (a folder: IsADirectoryError "'<path>' is a folder, not
  // an archive"), and the archive's errors for a damaged file
  // (queryable_archive.h).
  explicit KZ9Reader(const std::string& path);

  const std::string& path() const { return path_; }

  // kind, rows, structured, columns, coltypes, row_groups, row_group,
  // compressed_block_bytes, then fields (qjson) or delimiter (qcolumnar).
  // "coltypes" are the stored type codes' words, read from the head alone;
  // with `typed`, the types the typed readers give the columns
  // (typed_table_coltype: a number column with empty cells is a number
  // column, a column of zip codes such as 00501 is text), which reads the
  // blocks of number columns and may read text columns' blocks.
  base::Stats schema(bool typed = false) const;
  // An index, a digit text, or a name (first occurrence); otherwise
  // KeyError "unknown column/field '<ref>'; available: [...]" (or "use
  // integer indices" when the file has no names). Not range-checked.
  int64_t resolve(const ColumnRef& col) const;
  // The archive's query over the streams in memory (keys unresolved).
  kz9::QueryResult scan(const kz9::Predicates& where = {}, const kz9::Projection& select = std::nullopt,
                        std::optional<uint64_t> max_rows = std::nullopt,
                        const kz9::RowsSink& sink = nullptr) const {
    return query(where, select, max_rows, sink);
  }
  // scan({col: (lo, hi)}, select) with "monotonic" added to the statistics.
  kz9::QueryResult time_range(int64_t col, const base::Json& lo, const base::Json& hi,
                              const kz9::Projection& select = std::nullopt) const;

 private:
  std::string path_;  // as the caller gave it
};

}  // namespace kz9_readers
