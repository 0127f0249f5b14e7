// The one query engine of the queryable column stores ("qcolumnar" and
// "qjson"): row-group skipping by zone maps (and bloom filters), fetching
// and decompressing only the blocks a query needs, the row tests of the
// normalised predicates (predicate.h holds their rules), projection, and
// the statistics map. A column index outside the table is refused with
// IndexError, a predicate that cannot be answered with ValueError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "query/predicate.h"
#include "query/queryable_codec.h"

namespace kz9_query {

// Bloom probe: false when block (g, c) certainly holds no cell whose text
// or unquoted text equals `value`; true when it may (or has no filter).
using BloomProbe = std::function<bool(uint64_t g, uint64_t c, base::BytesView value)>;

// A record the writer kept outside the row groups (a verbatim line, a
// record spanning lines, a line off the template), decoded by its codec
// with the table's own rules: a cell per column, absent where the record
// has no such field. `stored_before` counts the stored rows (a header row
// included) that come before it in the file, which places it among them.
struct VerbatimRecord {
  uint64_t stored_before = 0;
  std::vector<std::optional<base::BytesView>> cells;  // one per column
};

// The verbatim records of a stream set, in file order. A source that reads
// blocks adds what they cost to `blocks_read` and `bytes_read`.
class VerbatimRecords {
 public:
  virtual ~VerbatimRecords() = default;
  // The next record into `rec` (its views stay valid until the next call);
  // false after the last.
  virtual bool next(VerbatimRecord& rec) = 0;
  uint64_t blocks_read = 0, bytes_read = 0;
};

struct EngineOptions {
  std::string label = "qcolumnar";  // prefix of the engine's messages
  BloomProbe bloom;                 // optional
  // Keep only the first `max_rows` matching rows; later ones are counted in
  // "matched" but not built, so a capped answer costs no row memory past
  // the cap while "matched" stays what the whole scan gives (the read
  // figures count the blocks read, fewer with `predicates_first`).
  std::optional<uint64_t> max_rows = std::nullopt;
  // Where the kept rows go, a row group at a time (absent: into the
  // result's rows).
  kz9::RowsSink sink = nullptr;
  // How a kept row group's blocks are read. false: every block the query
  // needs (the predicate and projected columns, ascending), as soon as the
  // group is kept. true: the predicate columns' blocks first, the other
  // columns' only once a row of the group is kept (see run_query).
  bool predicates_first = false;
  // The records outside the row groups (optional). Every one is tested:
  // no zone map covers them, so no predicate skips them.
  VerbatimRecords* verbatim = nullptr;
  // How a stored cell reads as a table cell, when the codec stores values
  // in a form of their own (absent: as stored): writes the cell to `out`
  // and returns true where it differs from the stored text. Predicates test
  // and rows return the table cell; one the form leaves empty holds no
  // value, and no predicate holds on it. The form must keep every value a
  // zone map bounds as it is, so the zone maps stay true of the cells.
  bool (*cell_form)(base::BytesView stored, std::string& out) = nullptr;
};

// Runs one query over a parsed stream set. `entries` must hold
// meta.nrg * meta.ncols entries (row-group-major). When meta.header is set,
// row 0 of row group 0 is a header row: never tested, never returned.
// The verbatim records take their places among the stored rows, so rows
// come back in file order; a predicate on a field a record lacks does not
// hold, and such a field projects as an empty text. Their cells are tested
// with the rules of a text column, whatever the column's type (a record
// off the table's shape holds any text).
// Blocks come from `read_block` when given, else from streams "blocks".
// In each row group the zone maps keep, every block the query needs is
// read (ascending by column; a query that needs no column reads column 0
// to count the rows); with options.predicates_first, the predicate
// columns' blocks are read first and the other columns a row returns only
// once a row of the group is kept (matched within `max_rows`): a group
// none of whose rows is returned costs its predicate columns alone, or,
// without predicates, its smallest block, which counts its rows: every
// figure is what the blocks hold. With meta.checked_blocks a block framed
// by an unchecked method is refused as damage.
// Before each row group the check of query/between_groups.h in force on
// the calling thread is called; what it raises ends the query.
// Raises IndexError for a column index outside the table, KZ9Error
// "corrupt block (row group G, column C): ..." for a damaged block, for
// the first block read of a group that does not hold the group's rows by
// the meta record ("row group holds the wrong number of rows") and for a
// later one that disagrees with it ("inconsistent cell counts within a row
// group"), and passes the fetcher's errors on.
kz9::QueryResult run_query(const kz9::StreamSet& streams, const kz9::MetaRecord& meta,
                           const std::vector<kz9::IndexEntry>& entries, const kz9::Predicates& predicates,
                           const kz9::Projection& projection, const kz9::ReadBlock& read_block,
                           const EngineOptions& options);

// Splits a block payload into its cells at every "\n" (k separators give
// k + 1 cells; an empty payload is one empty cell). Views into `payload`.
std::vector<base::BytesView> split_cells(base::BytesView payload);

}  // namespace kz9_query
