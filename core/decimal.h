// Decimal numbers read and compared exactly, whatever their length: a text
// such as "18446744073709551617", "-0.000125" or "1e400" is taken as its
// sign, its significant digits and the power of ten of its first digit,
// never rounded to a double or cut to 64 bits on the way. Predicates
// compare operands and cells with these; the JSON reader uses them to tell
// a number a double holds from one it would change.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A decimal number: sign x 0.D x 10^point, where D, the significant digits,
// is `head` followed by `tail`, with no leading and no trailing zero.
// Zero has sign 0, no digits and point 0. The views point into the text
// the number was read from (or into a DecimalValue).
struct Decimal {
  int sign = 0;                 // -1, 0 or 1
  std::string_view head, tail;  // the significant digits, in two pieces
  __int128 point = 0;           // the power of ten just above the first digit
  // True when the exponent was too long to hold (more than
  // kDecimalExponentDigits significant digits): `point` is then
  // +-kSaturatedPoint, beyond every number with a held exponent, and two
  // such numbers are ordered by their digits alone.
  bool saturated = false;

  size_t size() const { return head.size() + tail.size(); }
  char digit(size_t k) const { return k < head.size() ? head[k] : tail[k - head.size()]; }
};

inline constexpr size_t kDecimalExponentDigits = 36;
inline constexpr __int128 kSaturatedPoint = static_cast<__int128>(10000000000000000000ull) * 1000000000000000000ull;

// The number `text` spells in the decimal grammar
//   [+-]? (D+ ("." D*)? | "." D+) ([eE] [+-]? D+)?
// (ASCII digits, nothing before or after it), of any length and magnitude;
// absent for any other text. The result views `text`.
std::optional<Decimal> read_decimal(std::string_view text);

// -1, 0 or 1 as `a` is below, equal to or above `b` (-0 equals 0).
int compare_decimals(const Decimal& a, const Decimal& b);

// A Decimal that keeps its own digits, for a number held beyond the text
// it was read from.
struct DecimalValue {
  int sign = 0;
  std::string digits;  // the significant digits
  __int128 point = 0;
  bool saturated = false;

  DecimalValue() = default;
  explicit DecimalValue(const Decimal& d);
  Decimal view() const { return Decimal{sign, digits, {}, point, saturated}; }
};

// The largest double not above `d` and the smallest double not below it
// (an infinity beyond the finite doubles): `d` lies in [floor, ceil],
// and the two are equal when a double holds `d` exactly.
double floor_double(const Decimal& d);
double ceil_double(const Decimal& d);

// True when the double nearest to the number `text` spells is that number
// in its shortest form: "0.1", "2.50" and "1e300" survive a double,
// "9007199254740993", "0.10000000000000000001" and "1e400" do not. False
// for a text that spells no number.
bool survives_double(std::string_view text);

}  // namespace base
