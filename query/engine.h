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

struct EngineOptions {
  std::string label = "qcolumnar";  // prefix of the engine's messages
  BloomProbe bloom;                 // optional
  // Keep only the first `max_rows` matching rows; later ones are counted in
  // "matched" but not built, so a capped answer costs no row memory past
  // the cap while every figure stays what the whole scan gives.
  std::optional<uint64_t> max_rows = std::nullopt;
};

// Runs one query over a parsed stream set. `entries` must hold
// meta.nrg * meta.ncols entries (row-group-major). When meta.header is set,
// row 0 of row group 0 is a header row: never tested, never returned.
// Blocks come from `read_block` when given, else from streams "blocks".
// Raises IndexError for a column index outside the table, ValueError
// "<label>: inconsistent cell counts within a row group" for blocks of one
// group that disagree, and passes the fetcher's and decompressor's errors on.
kz9::QueryResult run_query(const kz9::StreamSet& streams, const kz9::MetaRecord& meta,
                           const std::vector<kz9::IndexEntry>& entries, const kz9::Predicates& predicates,
                           const kz9::Projection& projection, const kz9::ReadBlock& read_block,
                           const EngineOptions& options);

// Splits a block payload into its cells at every "\n" (k separators give
// k + 1 cells; an empty payload is one empty cell). Views into `payload`.
std::vector<base::BytesView> split_cells(base::BytesView payload);

}  // namespace kz9_query
