// Predicates: the one form in which every front door asks a queryable
// archive for rows (the `COL:LO:HI` filters, the JSON "where" objects,
// compiled SQL), and their normalisation for a column's type.
//
// A predicate holds on a row when a brute-force filter over the decoded
// table, with the rules below, keeps the row:
//   - an operand text is read as a cell is: without its enclosing quotes
//     (base::csv_unquote) when it has them;
//   - a number, operand or cell, is compared by its exact decimal value
//     (sign, integer and fraction digits; base::read_decimal), whatever its
//     length: 18446744073709551617 is above 18446744073709551616, and
//     0.10000000000000000001 above 0.1. A text spells a number when it is
//     written in the decimal grammar (white space around it allowed); a
//     JSON double stands for the number its shortest form spells (0.1 for
//     the double nearest 0.1), a number the JSON reader kept as its text
//     (base::number_text_json) for that text;
//   - a range [lo, hi] (either end open, either end strict) is numeric
//     when every end it has is a number or a text that spells one: a cell
//     matches when it spells a number (its unquoted text, when quoted)
//     within the range. On an integer column a fractional end admits the
//     integers inside it (>= 2.5 is >= 3). A cell of a text column that
//     spells no number never matches a numeric range;
//   - a range whose ends are texts that spell no number compares the cell
//     text (unquoted, when quoted) byte by byte, which is code-point order
//     for UTF-8;
//   - an equality with a text matches a cell equal to it or whose unquoted
//     form (base::csv_unquote) equals it; true/false compare as the texts
//     "true"/"false"; a number compares numerically as the range [v, v];
//   - a range whose ends are a number and a text, an end that is neither
//     null, a number nor a text, a NaN, a number whose exponent has more
//     than base::kDecimalExponentDigits digits, and an equality with null,
//     a list or an object are refused (ValueError): no answer is guessed.
// Zone maps keep binary64 bounds for decimal columns; a block is skipped
// only when even the widest values those bounds can stand for miss the
// range, so rounding never hides a match.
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
#include "core/decimal.h"
#include "core/json.h"
#include "query/zone_map.h"

namespace kz9 {

// A predicate on one column: an inclusive range (an end null when open,
// strict when `lo_strict` / `hi_strict`), or an equality with `value`.
// A number may be a JSON number or a number kept as its text
// (base::number_text_json, see number_value).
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

// Column index to predicate, in the order given. A row is answered when
// every entry holds on it, also where several entries name one column:
// conditions on a column all hold (ranges intersect, an equality with
// other conditions keeps the cells that meet them all, two different
// equalities keep none). Callers resolve column names first; indices
// outside the table are refused by the query.
using Predicates = std::vector<std::pair<int64_t, Predicate>>;
// Projection: column indices (order and repetitions kept), or absent for
// every column in index order.
using Projection = std::optional<std::vector<int64_t>>;

}  // namespace kz9

namespace kz9_query {

// Raises ValueError naming what cannot be answered (rules above); returns
// when the predicate is well formed.
void check_predicate(const kz9::Predicate& pred);

// The same conditions with those on one column folded into as few
// predicates as say them: per column, in order of first appearance, one
// numeric range (the intersection of the column's numeric ranges and
// number equalities), one text range (the intersection of its text
// ranges) and each of its distinct text (or true/false) equalities. A
// column with a single condition of a kind keeps that predicate as given.
// The intersection compares ends by value (texts byte by byte); at equal
// ends a strict end wins; it may be empty (a low end above the high end),
// which holds on no cell. Raises ValueError as check_predicate.
kz9::Predicates combine_predicates(const kz9::Predicates& preds);

// ---- builders, one per syntax ---------------------------------------------

// The number `text` spells in the decimal grammar (no white space), as an
// operand that holds it exactly: an integer when 64 bits hold it, a double
// when the double is that number in its shortest form, else the number
// kept as its text. Absent when `text` spells no number.
std::optional<base::Json> number_value(std::string_view text);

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
// "=", "<", "<=", ">", ">=" and `value` a text or a number (number_value
// for a literal the SQL text spells).
struct Comparison {
  int64_t col = 0;
  std::string op;
  base::Json value;
};
// The comparisons of a conjunction as predicates that all hold, folded by
// combine_predicates: "=" with a number is the range [v, v], "=" with a
// text a text equality, the others one open end each. Raises ValueError
// for an unknown operator and for an operand that cannot be answered.
kz9::Predicates predicates_from_sql(const std::vector<Comparison>& comparisons);

// ---- normalisation for the engine --------------------------------------------

enum class PredKind : uint8_t {
  Range,   // integer column, integer range [lo, hi]
  FRange,  // numbers within [nlo, nhi] (strict ends as flagged): decimal column
  NRange,  // the same on a text column: cells that spell numbers
  TRange,  // texts within [tlo, thi] (absent end open), byte order
  Eq,      // text equality with `value`
};

struct NormPredicate {
  PredKind kind = PredKind::Eq;
  int64_t lo = 0, hi = 0;                     // Range bounds, inclusive
  std::optional<base::DecimalValue> nlo, nhi;  // FRange/NRange bounds (absent: open)
  bool none = false;                          // FRange/NRange: admits no number at all
  double zlo = 0, zhi = 0;                    // floor_double(nlo), ceil_double(nhi): the zone test's
  bool lo_strict = false, hi_strict = false;  // FRange/NRange/TRange: the end excluded
  std::optional<std::string> tlo, thi;        // TRange bounds (absent: open)
  std::string value;                          // Eq value
};
// Column index to normalised predicate, in test order; a row holds when
// every entry holds (a column may have several).
using NormPredicates = std::vector<std::pair<uint64_t, NormPredicate>>;

// The predicate for a column of `type` (type_codes.h). Raises ValueError
// as check_predicate.
NormPredicate normalise(const kz9::Predicate& pred, uint8_t type);

// Normalises the caller's predicates, folded by combine_predicates, for
// the column types `coltypes`: a zone map then tests a column's ranges by
// their intersection, and an empty one excludes every block. Column
// indices are not checked here (the engine does that first).
NormPredicates norm_predicates(const kz9::Predicates& predicates, const std::vector<uint8_t>& coltypes);

// True when a block whose zone map is (zmin, zmax) provably holds no cell
// the predicate admits (absent bounds prove nothing). Binary64 bounds are
// the nearest doubles to the block's values, which may lie up to half a
// step beyond them: such a block is skipped only when the step past each
// bound still misses the range.
bool zone_excludes(const kz9::ZoneValue& zmin, const kz9::ZoneValue& zmax, const NormPredicate& p);

// True when the cell satisfies the predicate. Raises ValueError "<label>:
// integer column holds a non-integer cell" (and the decimal grammar's
// error) for a cell that breaks its column's type.
bool cell_matches(const NormPredicate& p, base::BytesView cell, const std::string& label);

}  // namespace kz9_query
