// The one query engine of the queryable column stores ("qcolumnar" and
// "qjson"): predicate normalisation, zone-map (and bloom-filter) row-group
// skipping, fetching and decompressing only the blocks a query needs,
// equality and range tests per row, projection, and the statistics map.
//
// Predicate rules (both codecs):
//   - a range on an integer column compares integers exactly; bounds may be
//     integers, numbers or texts that spell one (a fractional bound is
//     rounded inward); a bound that spells no number is an open end;
//   - a range on a decimal column compares values exactly (an integer bound
//     is never rounded to a double first);
//   - a range on a text column filters nothing, unless the predicate is
//     exact: then a cell (its unquoted text when quoted) that spells a
//     number as a bound does is compared numerically and any other cell
//     never matches; the same for a number-valued equality;
//   - a text equality matches a cell equal to the value or whose unquoted
//     form (_unquote) equals it; on an integer column a canonical integer
//     text becomes the range [v, v] (the same rows, with zone maps);
//   - a number-valued equality is the range [v, v] on a numeric column and
//     filters nothing on a text column; true/false compare as the texts
//     "true"/"false"; null or a list never matches;
//   - a column index outside the table is refused with IndexError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/codec.h"
#include "core/bytes.h"

namespace qcsv_codec {

enum class PredKind : uint8_t {
  Range,   // integer range [lo, hi]
  FRange,  // decimal range [flo, fhi]
  TRange,  // text column, exact: cells that spell numbers within [flo, fhi]
  Eq,      // text equality with `value`
  Never,   // matches no row
};

struct NormPredicate {
  PredKind kind = PredKind::Eq;
  int64_t lo = 0, hi = 0;         // Range bounds, inclusive
  long double flo = 0, fhi = 0;   // FRange bounds, inclusive (exact for int64 and double)
  std::string value;              // Eq value
};
// Column index to normalised predicate, in test order, keys unique.
using NormPredicates = std::vector<std::pair<uint64_t, NormPredicate>>;

// Normalises the caller's predicates for the column types `coltypes`:
// drops those that filter nothing (rules above); a later predicate on a
// column replaces an earlier one in its place. Column indices are not
// checked here (run_query does that first).
NormPredicates norm_predicates(const kz9::Predicates& predicates, const std::vector<uint8_t>& coltypes);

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

// Reads at index[p] the zone map _encode_zonemap wrote for a column of
// `type` into zmin/zmax and moves p past it (a text column has none: both
// stay as they are). Raises ValueError "<label> index: zone map out of
// range" for an integer beyond 64 bits and "<label> index: decimal zone map
// truncated", and passes varint errors on.
void _decode_zonemap(uint8_t type, base::BytesView index, size_t& p, kz9::ZoneValue& zmin, kz9::ZoneValue& zmax,
                     const std::string& label);

// Splits a block payload into its cells at every "\n" (k separators give
// k + 1 cells; an empty payload is one empty cell). Views into `payload`.
std::vector<base::BytesView> split_cells(base::BytesView payload);

}  // namespace qcsv_codec
