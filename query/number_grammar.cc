/*
 * Classifies cell text as integer, decimal or text under two sets of rules, and folds those
 * answers into a column type. The strict rules take a cell exactly as written and feed
 * ColTypeTracker; the looser ones trim white space, accept "-05" and feed TypedColType. Both share
 * the decimal parser, which checks syntax before converting. Each tracker only moves from integer
 * towards text, so cells can be added one at a time.
 */
#include "query/number_grammar.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/text.h"

namespace kz9_query {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool _is_canonical_int(BytesView cell) {
  size_t i = 0;
  bool neg = false;
  if (!cell.empty() && cell[0] == '-') {
    neg = true;
    i = 1;
  }
  size_t ndig = cell.size() - i;
  // 19 digits is the longest a signed 64-bit value gets; refusing zero digits also keeps the read
  // of cell[i] below in bounds.
  if (ndig == 0 || ndig > 19) return false;
  if (cell[i] == '0') return ndig == 1 && !neg;  // "0" only; no "-0", no "01"
  for (size_t k = i; k < cell.size(); ++k)
    if (!is_digit(cell[k])) return false;
  if (ndig < 19) return true;
  // 19 digits: compare with the limits' digit strings.
  BytesView digits = cell.substr(i);
  // With equal lengths and no leading zero, text order is numeric order. The negative limit's
  // magnitude is one larger.
  return digits <= (neg ? BytesView("9223372036854775808") : BytesView("9223372036854775807"));
}

int64_t _int_value(BytesView cell) {
  int64_t v = 0;
  // The parse result is ignored, so the precondition matters: "12x" would give 12 and "x" 0.
  std::from_chars(cell.data(), cell.data() + cell.size(), v);
  return v;
}

bool _decimal_syntax(BytesView cell) {
  size_t i = 0, n = cell.size();
  if (i < n && (cell[i] == '+' || cell[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(cell[i])) ++i, ++int_digits;
  if (i < n && cell[i] == '.') {
    ++i;
    while (i < n && is_digit(cell[i])) ++i, ++frac_digits;
  }
  // One side of the point may be empty, as in "5." or ".5", but not both.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (cell[i] == 'e' || cell[i] == 'E')) {
    ++i;
    if (i < n && (cell[i] == '+' || cell[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(cell[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

std::optional<double> _parse_decimal(BytesView cell) {
  if (!_decimal_syntax(cell)) return std::nullopt;
  const size_t body = !cell.empty() && (cell[0] == '+' || cell[0] == '-') ? 1 : 0;
  const size_t n = cell.size();
  double v = 0;
  // from_chars takes no leading "+"; the sign is applied here.
  auto r = std::from_chars(cell.data() + body, cell.data() + n, v, std::chars_format::general);
  // A well-formed number can still fail here: "1e999" passes the syntax check but is out of range.
  if (r.ec != std::errc() || r.ptr != cell.data() + n) return std::nullopt;
  if (!(v <= std::numeric_limits<double>::max())) return std::nullopt;  // inf
  return (body > 0 && cell[0] == '-') ? -v : v;
}

double _as_float(BytesView cell) {
  auto v = _parse_decimal(cell);
  if (!v) throw base::ValueError("not a decimal: '" + std::string(cell) + "'");
  return *v;
}

void ColTypeTracker::add(BytesView cell) {
  any = true;
  if (int_ok && !_is_canonical_int(cell)) int_ok = false;
  // Earlier cells need no second look when int_ok falls, since a canonical integer is also a
  // decimal.
  if (!int_ok && dec_ok && !_parse_decimal(cell)) dec_ok = false;
}

uint8_t ColTypeTracker::type() const {
  if (!any) return T_TEXT;
  if (int_ok) return T_INT;
  if (dec_ok) return T_DEC;
  return T_TEXT;
}

namespace {

// An optional "-" and digits, of a value within the signed 64-bit range
// (leading zeros after the sign do not count).
bool signed_int64(BytesView s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const bool neg = i == 1;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (!is_digit(s[k])) return false;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  const BytesView digits = s.substr(i);
  // Leading zeros are gone, so any other length decides alone: shorter fits, longer overflows.
  if (digits.size() != 19) return digits.size() < 19;
  return digits <= (neg ? BytesView("9223372036854775808") : BytesView("9223372036854775807"));
}

}  // namespace

bool number_kept_as_text(BytesView text) {
  // White space around a number as DuckDB's casts take it: ASCII's.
  const BytesView s = base::trim_start(text);
  return !s.empty() && (s[0] == '+' || (s[0] == '0' && s.size() > 1 && is_digit(s[1])));
}

TypedNumber typed_number(BytesView text, bool* space_after) {
  const BytesView started = base::trim_start(text);
  const BytesView s = base::trim_end(started);
  if (space_after) *space_after = s.size() < started.size();
  // This must precede the integer test, which would read "007" as 7.
  if (s.empty() || number_kept_as_text(s)) return TypedNumber::kNone;
  if (signed_int64(s)) return TypedNumber::kInt;
  return _parse_decimal(s) ? TypedNumber::kDec : TypedNumber::kNone;
}

void TypedColType::add(BytesView text) {
  if (is_text()) return;
  any_ = true;
  bool space_after = false;
  const TypedNumber n = typed_number(text, &space_after);
  // An integer in a column still of integers matches neither branch, so its trailing space leaves
  // no trace.
  if (n == TypedNumber::kNone) {
    type_ = T_TEXT;
  } else if (n == TypedNumber::kDec || type_ == T_DEC) {
    // A column of decimals takes no number with white space after it.
    type_ = space_after ? T_TEXT : T_DEC;
  }
}

uint8_t _col_type(const std::vector<BytesView>& cells) {
  ColTypeTracker t;
  for (BytesView c : cells) t.add(c);
  return t.type();
}

}  // namespace kz9_query
