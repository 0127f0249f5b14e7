// Predicates: the one form in which every front door asks a queryable
// archive for rows (the `COL:LO:HI` filters, the JSON "where" objects,
// compiled SQL), and their normalisation for a column's type.
//
// A predicate holds on a row when a brute-force filter over the decoded
// table, with the rules below, keeps the row:
//   - an operand text is read as a cell is: without its enclosing quotes
//     (base::csv_unquote) when it has them;
//   - a range [lo, hi] (either end open, either end strict) is numeric
//     when every end it has is a number or a text that spells one (white
//     space around it allowed): a cell matches when it spells a number
//     (its unquoted text, when quoted) within the range. On an integer
//     column the comparison is exact and a fractional end admits the
//     integers inside it; on a decimal column values compare exactly (an
//     integer end is never rounded to a double first). A cell of a text
//     column that spells no number never matches a numeric range;
//   - a range whose ends are texts that spell no number compares the cell
//     text (unquoted, when quoted) byte by byte, which is code-point order
//     for UTF-8;
//   - an equality with a text matches a cell equal to it or whose unquoted
//     form (base::csv_unquote) equals it; true/false compare as the texts
//     "true"/"false"; a number compares numerically as the range [v, v];
//   - a range whose ends are a number and a text, an end that is neither
//     null, a number nor a text, a NaN or a decimal beyond binary64, and an
//     equality with null, a list or an object are refused (ValueError): no
//     answer is guessed.
// Every front door builds its predicates with the builders of this header,
// so each syntax reaches the engine with the same meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"
#include "query/zone_map.h"

namespace kz9 {

// A predicate on one column: an inclusive range (an end null when open,
// strict when `lo_strict` / `hi_strict`), or an equality with `value`.
struct Predicate {
  bool is_eq = false;
  base::Json lo;           // range low end: null (open), a number or a text
  base::Json hi;           // range high end
  bool lo_strict = false;  // the low end itself is excluded
  bool hi_strict = false;  // the high end itself is excluded
  base::Json value;        // equality value: a text, a number, true or false

  static Predicate range(base::Json lo, base::Json hi, bool lo_strict = false, bool hi_strict = false) {
    Predicate p;
    p.lo = std::move(lo);
    p.hi = std::move(hi);
    p.lo_strict = lo_strict;
    p.hi_strict = hi_strict;
    return p;
  }
  static Predicate eq(base::Json value) {
    Predicate p;
    p.is_eq = true;
    p.value = std::move(value);
    return p;
  }
  bool operator==(const Predicate&) const = default;
};

// Column index to predicate, tested in this order; a later entry for the
// same column replaces the earlier one in its place (set_predicate).
// Callers resolve column names first; indices outside the table are
// refused by the query.
using Predicates = std::vector<std::pair<int64_t, Predicate>>;
// Projection: column indices (order and repetitions kept), or absent for
// every column in index order.
using Projection = std::optional<std::vector<int64_t>>;

}  // namespace kz9

namespace kz9_query {

// Raises ValueError naming what cannot be answered (rules above); returns
// when the predicate is well formed.
void check_predicate(const kz9::Predicate& pred);

// Adds `pred` for `key`, replacing in its place a predicate already there
// for the same key.
template <typename Key, typename Pred>
void set_predicate(std::vector<std::pair<Key, Pred>>& preds, const Key& key, Pred pred) {
  for (auto& [k, p] : preds)
    if (k == key) {
      p = std::move(pred);
      return;
    }
  preds.emplace_back(key, std::move(pred));
}

// ---- builders, one per syntax ---------------------------------------------

// A range from two typed texts (the `COL:LO:HI` filters of the command
// lines): an empty text is an open end, any other text an end as given.
kz9::Predicate range_from_texts(std::string_view lo, std::string_view hi);
// An equality with a typed text (`COL:VALUE`, `col=VALUE`).
kz9::Predicate eq_from_text(std::string_view value);
// The pieces of a `COL:LO:HI` filter split at every ':' (the caller checks
// that there are three and names its own syntax in the error).
std::vector<std::string> split_filter(std::string_view filter);

// A predicate of a JSON "where" object: [low, high] (null for an open end)
// or ["=", value] (items after the value ignored). Raises ValueError for
// any other form and for an operand that cannot be answered.
kz9::Predicate predicate_from_json(const base::Json& j);

// One comparison of compiled SQL: column `op` value, where `op` is one of
// "=", "<", "<=", ">", ">=" and `value` a text or a number.
struct Comparison {
  int64_t col = 0;
  std::string op;
  base::Json value;
};
// The comparisons of a conjunction as one predicate per column, in order of
// first occurrence: the bounds of a column intersect (numbers by value,
// texts byte by byte; at equal values a strict end wins); "=" with a
// number is both ends; "=" with a text alone is a text equality, with
// other comparisons both ends. Raises ValueError for an unknown operator,
// for a column compared with both numbers and texts, and for an operand
// that cannot be answered.
kz9::Predicates predicates_from_sql(const std::vector<Comparison>& comparisons);

// ---- normalisation for the engine --------------------------------------------

enum class PredKind : uint8_t {
  Range,   // integer column, integer range [lo, hi]
  FRange,  // numbers within [flo, fhi] (strict ends as flagged): decimal column
  NRange,  // the same on a text column: cells that spell numbers
  TRange,  // texts within [tlo, thi] (absent end open), byte order
  Eq,      // text equality with `value`
};

struct NormPredicate {
  PredKind kind = PredKind::Eq;
  int64_t lo = 0, hi = 0;                 // Range bounds, inclusive
  long double flo = 0, fhi = 0;           // FRange/NRange bounds (exact for int64 and double)
  bool lo_strict = false, hi_strict = false;  // FRange/NRange/TRange: the end excluded
  std::optional<std::string> tlo, thi;    // TRange bounds (absent: open)
  std::string value;                      // Eq value
};
// Column index to normalised predicate, in test order, keys unique.
using NormPredicates = std::vector<std::pair<uint64_t, NormPredicate>>;

// The predicate for a column of `type` (type_codes.h). Raises ValueError
// as check_predicate.
NormPredicate normalise(const kz9::Predicate& pred, uint8_t type);

// Normalises the caller's predicates for the column types `coltypes`; a
// later predicate on a column replaces an earlier one in its place. Column
// indices are not checked here (the engine does that first).
NormPredicates norm_predicates(const kz9::Predicates& predicates, const std::vector<uint8_t>& coltypes);

// True when a block whose zone map is (zmin, zmax) provably holds no cell
// the predicate admits (absent bounds prove nothing).
bool zone_excludes(const kz9::ZoneValue& zmin, const kz9::ZoneValue& zmax, const NormPredicate& p);

// True when the cell satisfies the predicate. Raises ValueError "<label>:
// integer column holds a non-integer cell" (and the decimal grammar's
// error) for a cell that breaks its column's type.
bool cell_matches(const NormPredicate& p, base::BytesView cell, const std::string& label);

}  // namespace kz9_query
