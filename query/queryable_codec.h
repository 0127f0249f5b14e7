// The queryable codecs' contract ("qcolumnar", "qjson"): what the readers
// and the container layer know of a queryable stream set (its meta record,
// its index entries) and the one query call that answers predicates over
// it. The codecs implement it with the engine of this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/codec.h"
#include "query/predicate.h"
#include "query/zone_map.h"

namespace kz9 {

// The parsed "meta" stream of a queryable stream set. The first seven
// fields are common to both queryable codecs; the rest are the table
// codec's (defaults elsewhere).
struct MetaRecord {
  uint64_t nlines = 0;             // lines of the encoded text
  uint8_t trailing = 0;            // final-newline byte as stored (nonzero: set)
  uint64_t ncols = 0;              // value columns
  uint64_t rg = 0;                 // rows per row group the writer used
  uint64_t n_struct = 0;           // data rows held in the row groups
  uint64_t nrg = 0;                // row groups
  std::vector<uint8_t> coltypes;   // type code per column (0 text, 1 int, 2 dec)
  std::optional<std::string> delim;  // table codec: field delimiter
  bool header = false;             // table codec: stored row 0 is a header row
  bool quote_aware = false;        // table codec: multi-line quoted records
  bool bloom = false;              // table codec: "bloom" stream present
  // Table codec: every line is blank, so the table is one column whose
  // rows each hold an empty cell (ncols 1, no row group).
  bool blank_lines_only = false;
  // Every block of the archive carries a checksum (a meta flag of the
  // archives written since blocks were flagged): a block framed by an
  // unchecked method is damage, never read.
  bool checked_blocks = false;
};

// One index entry per row group and column, row-group-major: entry of
// group g, column c at g * ncols + c. Offsets are relative to the start of
// the "blocks" stream.
struct IndexEntry {
  uint64_t off = 0;   // block offset in "blocks"
  uint64_t clen = 0;  // stored block length
  ZoneValue zmin;     // smallest value of the block (absent for text)
  ZoneValue zmax;     // largest value of the block
};

// Returns the `clen` stored bytes of the block at offset `off` of "blocks".
using ReadBlock = std::function<Bytes(uint64_t off, uint64_t clen)>;

struct QueryResult {
  std::vector<std::vector<std::string>> rows;  // cell texts, projection order
  // "groups_scanned", "total_groups", "groups_skipped", "blocks_read",
  // "bytes_read", "total_block_bytes", "matched", in this order.
  Stats stats;
  // The cells of `rows` that a record off the table's shape lacks (they
  // read as empty texts there): (row, position in the projection), in
  // row order.
  std::vector<std::pair<uint64_t, uint64_t>> lacking = {};
};

// Takes a query's rows a row group at a time, in place of QueryResult::rows:
// the rows found since the last call (the records kept outside the groups
// among them, in file order) and their `lacking` cells as QueryResult
// holds them, numbered within these rows. The callee may move the rows
// out; the query then holds one group's rows, never the whole answer.
using RowsSink = std::function<void(std::vector<std::vector<std::string>>& rows,
                                    std::vector<std::pair<uint64_t, uint64_t>>& lacking)>;

class QueryableCodec : public Codec {
 public:
  // The "meta" stream to its record.
  virtual MetaRecord _parse_meta(BytesView meta) const = 0;
  // The meta record a query answers by: `_parse_meta` of "meta", with what
  // the codec reads of the table's shape from its other streams. (The
  // table codec stores no column for a table whose every record spans
  // lines; its columns are then the field count those records have.)
  virtual MetaRecord read_meta(const StreamSet& streams) const { return _parse_meta(streams.at("meta")); }
  // The "index" stream to nrg * ncols entries (only nrg, ncols and
  // coltypes of `m` are read).
  virtual std::vector<IndexEntry> _parse_index(BytesView index, const MetaRecord& m) const = 0;
  // Predicate/projection scan. Reads "meta" and "index" from `streams`;
  // with `read_block` every block comes from it and "blocks" is not read.
  // With `max_rows` only the first that many matching rows are kept; the
  // rest are still counted in "matched" (the statistics do not change).
  // With `sink` the kept rows go to it a row group at a time (RowsSink)
  // and the result holds none. Keeps no state: safe from several threads.
  virtual QueryResult query(const StreamSet& streams, const Predicates& predicates = {},
                            const Projection& projection = std::nullopt, const ReadBlock& read_block = nullptr,
                            std::optional<uint64_t> max_rows = std::nullopt,
                            const RowsSink& sink = nullptr) const = 0;
  // True when a stored cell of a row group is one of the table's empty
  // cells, which hold no value where a column is read typed (the default:
  // a cell of no bytes). The typed readers decide a column's type by its
  // other cells.
  virtual bool _empty_cell(BytesView stored) const { return stored.empty(); }
  // The text a typed reader reads a stored cell that is not empty as (the
  // default: the cell as stored), written to `scratch` where it differs.
  virtual BytesView _typed_text(BytesView stored, std::string& scratch) const {
    (void)scratch;
    return stored;
  }
  // Column names ("qjson"; empty for codecs without named fields).
  virtual std::vector<std::string> field_names(const StreamSet& streams) const {
    (void)streams;
    return {};
  }
};

}  // namespace kz9
