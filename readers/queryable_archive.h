// QueryableArchive: one queryable container ("qcolumnar" or "qjson") read
// through a random-access byte source (core/byte_source.h): the file held
// in memory (KZ9Reader), a file read by positioned reads (RangeReader), an
// object behind HTTP ranges (RemoteKZ9). Opening reads the magic, the codec
// id and the stream directory with the one stream-directory reader and
// parses meta and index; a query then reads exactly the column blocks the
// codec asks for (in memory it cuts them without copying). The three
// reader classes are its constructors over each medium, with the few calls
// their callers rely on besides.
//
// Errors of the head: each reader keeps its documented texts for a source
// that is not a container, ends before the codec id, or holds another
// codec (HeadRules); everything else is one set for all three:
//   - a directory that is cut or overreaches: the reader's directory
//     rules (container/stream_directory.h);
//   - no "meta" or "index" stream (the HTTP reader: no "blocks" either):
//     KZ9Error "not a queryable container (missing meta/index/blocks)";
//   - the codec's errors for a damaged meta or index;
// and of a block:
//   - a range outside the blocks body: ValueError "block range [a,b)
//     outside blocks region (len n)";
//   - a block the medium cuts short: KZ9Error "block at offset N cut
//     short: G of L bytes in the archive".
//
// Query contract: predicates map a column index to a predicate
// (query/predicate.h); the projection lists column indices (absent: all
// columns); rows come back in stored order with the codec's seven
// statistics and the reader's own. An archive never changes after opening,
// so one archive may answer several threads at once.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/stream_directory.h"
#include "core/byte_source.h"
#include "core/errors.h"
#include "core/value.h"
#include "query/queryable_codec.h"
#include "readers/column_ref.h"

namespace kz9_readers {

// A file that is not a queryable container; not a kind of ValueError, so
// callers catch it apart from every other failure.
using NotQueryable = base::NotQueryable;

// The refusal of a sound archive that no reader queries (another codec's,
// a framed or a media container), in the words `kz9 query` gives it:
// NotQueryable "<quoted> is not a queryable KZ-9 file; re-compress with
// `kz9 compress qcolumnar ...` (CSV) or `kz9 compress qjson ...` (NDJSON)".
std::exception_ptr not_queryable_file(const std::string& quoted);
// The same for a whole-file container of codec id `codec_id`. The raw
// form (kz9::RAW_ID) is what a queryable codec leaves when its raw
// alternative came out smaller, so its advice names the option that keeps
// the queryable encoding: "<quoted> is not a queryable KZ-9 file (it is
// stored in its raw form); re-compress with `kz9 compress qcolumnar ...
// --keep-queryable` (CSV) or `kz9 compress qjson ... --keep-queryable`
// (NDJSON)".
std::exception_ptr not_queryable_container(const std::string& quoted, int codec_id);

// Name of the stream that holds the column blocks.
inline constexpr const char* BLOCKS_STREAM = "blocks";

// "qcolumnar" for codec id 7, "qjson" for 8 (the codec table's queryable
// rows), absent for any other id.
std::optional<std::string> queryable_kind(int codec_id);
// A fresh codec object of a queryable kind, built without options.
std::unique_ptr<const kz9::QueryableCodec> make_query_codec(const std::string& kind);
// The schema's type names: "int", "dec", "text" (any other code).
base::List coltype_names(const std::vector<uint8_t>& coltypes);
// The first line of the payload of a qcolumnar table's block of row group
// 0 and column `column`: the first stored row's cell, which is the
// column's name when the table has a header row, as stored. The block is
// checked as every reader checks it against the meta record `m` (its
// checksum, and its cells against the group's rows).
std::string first_cell(base::BytesView block, uint64_t column, const kz9::MetaRecord& m);
// A stored column name (a header cell, a JSON key) as text: without a
// leading byte-order mark (a file that begins with one carries it in its
// first name; it is no part of the name), UTF-8 as it is, any other bytes
// read as Latin-1.
std::string column_name_text(base::BytesView stored);

// How a typed reader reads a cell `raw` (as a query returns it) of a column
// it reads as numbers of type `type` (T_INT or T_DEC), of a JSON-lines
// archive when `json`:
//   - kNull: the cell holds no value (empty; a table's quoted empty cell);
//   - kText: the value keeps the column text, so that it arrives as
//     written: a JSON string, a number written to stay text (a leading
//     "+", or a leading zero before another digit: "00501", "+5",
//     "007.5"), for T_INT anything but an integer of 64 bits, for T_DEC
//     anything but a decimal, or one whose nearest double is another
//     number (9007199254740993, more digits than a double keeps); a
//     table's cell is read as kz9_query::typed_number reads it (white
//     space around it allowed, "-0" the integer 0), a JSON value as it is
//     written;
//   - kNumber: the number, whose text (a table's quoted cell without its
//     quotes) is `value` when it differs from `raw`, else `raw`.
enum class NumberCell { kNull, kNumber, kText };
NumberCell read_number_cell(std::string_view raw, uint8_t type, bool json, std::string& value);

// The bytes and requests one query cost its medium.
struct Traffic {
  uint64_t bytes = 0;     // bytes that came from the medium
  uint64_t requests = 0;  // reads (or GETs) of the medium
};

// Whether the bytes of a read are wanted again: by this query alone, or
// by later reads of the same archive too (the column names, which every
// query that names a column reads first).
enum class Reuse { kOnce, kAgain };

// The medium of an archive, owned by it.
class ArchiveSource : public base::ByteSource {
 public:
  // The whole medium when it is in memory (streams are then lent from it
  // and queries cut blocks without reading); absent otherwise.
  virtual std::optional<base::BytesView> memory() const { return std::nullopt; }
  // Whether every byte of the medium is at hand, so that reading any of
  // them costs no read of the medium (in memory, or fetched already).
  virtual bool holds_all() const { return memory().has_value(); }
  // Bytes [off, off + n) for a query, counted in `traffic`; fewer only
  // where the medium ends. A medium that pays for each byte may keep
  // those read with Reuse::kAgain and serve them again without a read.
  virtual base::Bytes fetch(uint64_t off, uint64_t n, Traffic& traffic, Reuse reuse = Reuse::kOnce) const;
};

// What differs between the readers when a head is refused: the error each
// raises (its documented text), given how messages name the archive.
struct HeadRules {
  std::exception_ptr (*not_container)(const std::string& shown) = nullptr;  // no MAGIC at the start
  std::exception_ptr (*no_codec_id)(const std::string& shown) = nullptr;    // the source ends after MAGIC
  std::exception_ptr (*not_queryable)(const std::string& shown, int codec_id) = nullptr;
  kz9::DirectoryRules directory;  // limits and fault texts of the directory
  bool need_blocks = false;       // a head without "blocks" is refused
  uint64_t window = 65536;        // read-ahead window of the head (not in memory)
  // The whole file's framing is checked first (container/framing.h), so a
  // file that is cut, or whose header or directory is damaged, is refused
  // as every command refuses it (base::FramingDamage), before it is judged
  // queryable or not. For sources whose every byte is at hand (a file).
  bool check_framing = false;
  // The same for a medium whose size only its answers tell (an HTTP
  // object, which learns it with its first answer), from the bytes the
  // head's reads brought: checked once the head is read and, when reading
  // the head fails on damage or finds another kind of file there, before
  // that failure is told, so that a framing verdict words it. An archive
  // of a form no reader queries is judged from its head and last bytes
  // (kz9::check_framing_ends: a framed one or a bundle is not read frame
  // by frame or entry by entry), unless the medium holds all its bytes
  // already and the whole check costs no read.
  bool check_framing_after_head = false;
};

class QueryableArchive {
 public:
  virtual ~QueryableArchive() = default;
  QueryableArchive(const QueryableArchive&) = delete;
  QueryableArchive& operator=(const QueryableArchive&) = delete;

  const std::string& kind() const { return kind_; }
  const kz9::MetaRecord& meta() const { return meta_; }
  const std::vector<kz9::IndexEntry>& entries() const { return entries_; }
  // Every stream, decoded; "blocks" only when the archive is in memory.
  const base::StreamSet& streams() const { return streams_; }
  // Absolute offset of the blocks body (absent without one) and its
  // declared length.
  std::optional<uint64_t> blocks_off() const { return blocks_off_; }
  uint64_t blocks_len() const { return blocks_len_; }

  // "qcolumnar" or "qjson".
  const std::string& archive_kind() const { return kind_; }
  // True when an empty cell of this archive's rows holds no value (qjson:
  // a JSON null or a missing field); a delimited table's empty cell is an
  // empty text.
  bool empty_is_null() const { return kind_ == "qjson"; }
  // Lines of the encoded input.
  uint64_t row_count() const { return meta_.nlines; }
  // qjson: the field names; qcolumnar: absent.
  std::optional<std::vector<std::string>> fields() const;
  // The archive's one list of column names, which every door gives and
  // resolves names against: the names the table itself gives its columns
  // (header_names), an empty one as "c" and its index, a repeat (compared
  // without case) with "_1", "_2", ... (unique_column_names). Absent when
  // the table names none: a table whose first row is data, and one
  // without row groups or columns; its columns are c0, c1, ....
  std::optional<std::vector<std::string>> column_names() const;
  // The names the table itself gives its columns, as stored: the JSON
  // field names, or the header row's cells without their quotes (read
  // from the medium) when the stored decision says the first row is a
  // header; absent otherwise. Each as column_name_text gives it.
  std::optional<std::vector<std::string>> header_names() const;
  // column_names for every column, over `given` (a schema sidecar's names)
  // in place of the table's own when present: unique_column_names.
  std::vector<std::string> typed_names(const std::optional<std::vector<std::string>>& given = std::nullopt) const;
  // The type code a typed reader (DuckDB, Arrow, Parquet) starts column
  // `col` from: its stored code where that is the typed readers' (an
  // integer column; a JSON archive's number column; a decimal column whose
  // zone maps hold a fraction), else the code its stored non-empty cells
  // make, each read as a typed reader reads it (the codec's _empty_cell: a
  // delimited table's empty or quoted empty cell, a JSON null, holds no
  // value; its _typed_text: a quoted table cell is its text, "5" a number;
  // a table's cell as kz9_query::TypedColType reads it: " 5" and "-0" are
  // integers), so that an empty cell leaves a number column a number
  // column holding a NULL there, quoting does not make a number text, and
  // a decimal column of integers written otherwise ("-0") is an integer
  // column. A column of empty cells only stays text. The stored codes keep
  // their meaning (an empty cell makes a column text there, and the query
  // doors read it so). Reads the column's blocks until a cell decides it.
  // IndexError outside the table; damaged blocks raise the damage of a
  // query.
  uint8_t typed_coltype(int64_t col) const;
  // The type code the typed readers give column `col` of the whole table
  // (the schema report's): typed_coltype, or T_TEXT where a value of the
  // column, kept outside the row groups too, does not read as that number
  // (read_number_cell). Reads every block of a number column (text columns
  // as typed_coltype does). Errors as typed_coltype.
  uint8_t typed_table_coltype(int64_t col) const;
  // (least minimum, greatest maximum) of an integer column's zone maps;
  // absent for other types or without row groups. IndexError outside the
  // table.
  std::optional<std::pair<int64_t, int64_t>> column_bounds(int64_t col) const;
  // True when every row group's minimum of an integer column is at least
  // the previous group's maximum; false for other types or without row
  // groups. IndexError outside the table.
  bool is_monotonic(int64_t col) const;
  // The `clen` bytes at `off` of the blocks body (errors above).
  base::Bytes read_block(uint64_t off, uint64_t clen) const;

  // The column names, read from the medium once, when a reference first
  // needs them.
  struct NameCache {
    bool loaded = false;
    std::optional<std::vector<std::string>> names;
  };
  // The column a reference names: an index, a digit text, the name of one
  // column (a quoted header also without its quotes; a name several
  // columns share is refused, see named_column), then "c<digits>"/
  // "C<digits>" below ncols; KeyError "unknown column/field '<ref>';
  // available: [...]" (unknown_column) otherwise. Indices are not
  // range-checked.
  int64_t resolve_ref(const ColumnRef& col, NameCache& names) const;

  // The rows where every predicate holds, projected, in stored order, with
  // the codec's statistics and the reader's own. With `max_rows`, rows past
  // it are counted in "matched" but not kept; with `sink` the kept rows
  // go to it a row group at a time (kz9::RowsSink). Damaged blocks raise
  // the container's and codec's errors.
  kz9::QueryResult query(const kz9::Predicates& where = {}, const kz9::Projection& select = std::nullopt,
                         std::optional<uint64_t> max_rows = std::nullopt,
                         const kz9::RowsSink& sink = nullptr) const;

 protected:
  // Opens the container `source` holds; `shown` names it in messages.
  QueryableArchive(std::unique_ptr<ArchiveSource> source, const std::string& shown, const HeadRules& rules);

  // The codec's query; `traffic` receives what the blocks cost the medium.
  kz9::QueryResult run_query(const kz9::Predicates& where, const kz9::Projection& select,
                             std::optional<uint64_t> max_rows, Traffic& traffic,
                             const kz9::RowsSink& sink = nullptr) const;
  // Adds the reader's own statistics to a query's result.
  virtual void add_stats(base::Stats& stats, const Traffic& traffic) const;

  const ArchiveSource& source() const { return *source_; }
  const kz9::QueryableCodec& codec() const { return *codec_; }

 private:
  // Reads the head from `in` (the medium, or its bytes in memory): the
  // magic, the codec id, the directory, meta and index.
  void open_head(const base::ByteSource& in, const std::string& shown, const HeadRules& rules);
  base::Bytes block(uint64_t off, uint64_t clen, Traffic& traffic, Reuse reuse = Reuse::kOnce) const;
  const kz9::IndexEntry& entry(uint64_t g, int64_t col) const;

  std::unique_ptr<ArchiveSource> source_;             // the medium
  bool in_memory_;                                    // the medium holds the bytes: "blocks" is in streams_
  std::string kind_;                                  // "qcolumnar" or "qjson"
  base::StreamSet streams_;                           // every stream but "blocks" (in memory: all)
  std::optional<uint64_t> blocks_off_;                // absolute offset of the blocks body
  uint64_t blocks_len_ = 0;                           // declared length of the blocks body
  std::unique_ptr<const kz9::QueryableCodec> codec_;  // parses and queries the kind
  kz9::MetaRecord meta_;                              // parsed "meta"
  std::vector<kz9::IndexEntry> entries_;              // parsed "index"
};

}  // namespace kz9_readers
