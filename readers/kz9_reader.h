// KZ9Reader: one queryable container ("qcolumnar" or "qjson") held whole in
// memory. The constructor reads the file, decodes every stream (the stored
// "blocks" stream stays as written) and parses meta and index; queries
// then decompress only the column blocks they touch. The reader never
// changes after construction, so one reader may serve several threads.
//
// Query contract shared by every reader of this folder: predicates map a
// column index to an inclusive range (open ends null) or an equality
// ("=", text); all must hold; the projection lists column indices (absent:
// all columns); rows come back in stored order with the codec's seven
// statistics ("groups_scanned", "total_groups", "groups_skipped",
// "blocks_read", "bytes_read", "total_block_bytes", "matched").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/codec.h"
#include "core/errors.h"
#include "core/value.h"
#include "readers/column_ref.h"
#include "readers/queryable_archive.h"

namespace kz9_readers {

// A file that is not a queryable container; not a kind of ValueError, so
// callers catch it apart from every other failure.
using NotQueryable = base::NotQueryable;

// "qcolumnar" for codec id 7, "qjson" for 8, absent for any other id.
std::optional<std::string> queryable_kind(int codec_id);
// A fresh codec object of a queryable kind, built without options.
std::unique_ptr<const kz9::QueryableCodec> make_query_codec(const std::string& kind);
// The schema's type names: "int", "dec", "text" (any other code).
base::List coltype_names(const std::vector<uint8_t>& coltypes);
// The first line of a qcolumnar block's payload: the first stored row's
// cell, which is the column's name when the table has a header row
// (`column` names the block in an error).
std::string first_cell(base::BytesView block, uint64_t column);
// Appends one cell of a printed row whose fields are joined by `delim`: as
// stored, unless it holds the delimiter, a quote or a line break and is not
// already one quoted field; then quoted, inner quotes doubled.
void append_delimited_cell(std::string& out, std::string_view cell, std::string_view delim);
// The same for a whole row, joined by `delim` and ended by "\n".
void append_delimited_row(std::string& out, const std::vector<std::string>& row, std::string_view delim);

// The index of `ref` in the numeric form, then among `names` (a quoted name
// also matches without its quotes, and the other way round); absent when
// neither gives one (ValueError for a malformed numeric text).
std::optional<int64_t> match_ref(const ColumnRef& ref, const std::optional<std::vector<std::string>>& names);

class KZ9Reader final : public QueryableArchive {
 public:
  // Reads and parses the file. Raises NotQueryable (wrong magic, or a codec
  // other than qcolumnar/qjson), the file system's errors, and the
  // container's and codec's errors for a damaged file.
  explicit KZ9Reader(const std::string& path);
  KZ9Reader(const KZ9Reader&) = delete;
  KZ9Reader& operator=(const KZ9Reader&) = delete;

  const std::string& path() const { return path_; }
  const std::string& kind() const { return kind_; }
  const kz9::MetaRecord& meta() const { return meta_; }
  const std::vector<kz9::IndexEntry>& entries() const { return entries_; }
  const base::StreamSet& streams() const { return streams_; }

  // kind, rows, structured, columns, coltypes, row_groups, row_group,
  // compressed_block_bytes, then fields (qjson) or delimiter (qcolumnar).
  base::Stats schema() const;
  // qjson: the field names; qcolumnar: absent.
  std::optional<std::vector<std::string>> fields() const;
  // qjson: the field names; qcolumnar: the first cell of each column
  // (absent without row groups or columns).
  std::optional<std::vector<std::string>> column_names() const override;
  // An index, a digit text, or a name (first occurrence); otherwise
  // KeyError "unknown column/field '<ref>'; available: [...]" (or "use
  // integer indices" when the file has no names). Not range-checked.
  int64_t resolve(const ColumnRef& col) const;
  // (least minimum, greatest maximum) of an integer column's zone maps;
  // absent for other types or without row groups. IndexError outside the table.
  std::optional<std::pair<int64_t, int64_t>> column_bounds(int64_t col) const;
  // True when every row group's minimum is at least the previous maximum.
  bool is_monotonic(int64_t col) const;
  // Runs the codec's query over the streams in memory (keys unresolved).
  // With `max_rows`, rows past it are counted in "matched" but not kept.
  kz9::QueryResult scan(const kz9::Predicates& where = {}, const kz9::Projection& select = std::nullopt,
                        std::optional<uint64_t> max_rows = std::nullopt) const;

  // QueryableArchive: query is scan.
  std::string archive_kind() const override { return kind_; }
  uint64_t row_count() const override { return meta_.nlines; }
  kz9::QueryResult query(const kz9::Predicates& where = {},
                         const kz9::Projection& select = std::nullopt) const override {
    return scan(where, select);
  }
  // scan({col: (lo, hi)}, select) with "monotonic" added to the statistics.
  kz9::QueryResult time_range(int64_t col, const base::Json& lo, const base::Json& hi,
                              const kz9::Projection& select = std::nullopt) const;

 private:
  const kz9::IndexEntry& entry(uint64_t g, int64_t col) const;

  std::string path_;                                    // as the caller gave it
  std::string kind_;                                    // "qcolumnar" or "qjson"
  base::StreamSet streams_;                             // every stream, decoded
  std::unique_ptr<const kz9::QueryableCodec> codec_;    // parses and queries the kind
  kz9::MetaRecord meta_;                                // parsed "meta"
  std::vector<kz9::IndexEntry> entries_;                // parsed "index"
};

}  // namespace kz9_readers
