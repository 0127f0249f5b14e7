/*
 * Parses decimal text into a normalized form (a sign, up to two views of digits, a power of ten)
 * and compares numbers in that form without rounding. read_decimal strips the zeros at both ends,
 * so the comparison can settle most of its work on the point and then walk the digits. The double
 * functions take the nearest double, spell it out as decimal text, read that back and compare, so
 * an exact comparison tells which side the rounding fell on.
 */
#include "core/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/text.h"

namespace base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_leading_zeros(std::string_view s) {
  size_t k = 0;
  while (k < s.size() && s[k] == '0') ++k;
  return s.substr(k);
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // The cast to unsigned comes before the negation because the magnitude of the smallest __int128
  // does not fit the signed type.
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + out : out;
}

// -1, 0 or 1 as |a| is below, equal to or above |b| (both non-zero).
int compare_magnitudes(const Decimal& a, const Decimal& b) {
  // The first digit is never zero, so a higher point alone decides: 100 has point 3 and 99.9 has
  // point 2.
  if (a.point != b.point) return a.point < b.point ? -1 : 1;
  // The digits in order, a piece at a time.
  std::string_view a1 = a.head, a2 = a.tail, b1 = b.head, b2 = b.tail;
  for (;;) {
    // A used-up head gives way to its tail, so numbers split at different places still line up:
    // 1.25 (pieces 1 and 25) against 125e-2 (one piece, 125) compares 1 with 1, then 25 with 25.
    if (a1.empty()) std::swap(a1, a2);
    if (b1.empty()) std::swap(b1, b2);
    if (a1.empty() || b1.empty()) break;
    const size_t n = std::min(a1.size(), b1.size());
    if (const int c = std::memcmp(a1.data(), b1.data(), n)) return c < 0 ? -1 : 1;
    a1.remove_prefix(n);
    b1.remove_prefix(n);
  }
  // No trailing zeros: the one with digits left is the larger.
  const bool a_more = !a1.empty(), b_more = !b1.empty();
  return a_more == b_more ? 0 : a_more ? 1 : -1;
}

// The nearest double to `d` (correctly rounded, an infinity past the
// largest finite double).
double nearest_double(const Decimal& d) {
  if (d.sign == 0) return 0.0;
  // 123.456 becomes "0.123456e3". The parse result is dereferenced unchecked, so this relies on
  // try_parse_real giving a value for magnitudes outside the double range too.
  std::string text = d.sign < 0 ? "-0." : "0.";
  text.append(d.head);
  text.append(d.tail);
  text += 'e';
  text += int128_text(d.point);
  return *try_parse_real(text);
}

// -1, 0 or 1 as `d` is below, equal to or above the finite double `x`.
int compare_with_double(const Decimal& d, double x) {
  // Scientific notation with 770 digits after the point is every digit
  // a double's exact expansion has.
  char buf[800];
  // The longest output is 778 characters: sign, digit, point, 770 digits and a five-character
  // exponent. An infinite `x` would print as text read_decimal rejects, hence the finite
  // precondition.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 770);
  return compare_decimals(d, *read_decimal(std::string_view(buf, static_cast<size_t>(r.ptr - buf))));
}

}  // namespace

std::optional<Decimal> read_decimal(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  int sign = 1;
  if (p < end && (*p == '+' || *p == '-')) sign = *p++ == '-' ? -1 : 1;
  const char* const w0 = p;  // integer digits [w0, w1)
  while (p < end && is_digit(*p)) ++p;
  const char* const w1 = p;
  const char* f0 = p;  // fraction digits [f0, f1)
  const char* f1 = p;
  if (p < end && *p == '.') {
    f0 = ++p;
    while (p < end && is_digit(*p)) ++p;
    f1 = p;
  }
  // One side of the point may be empty, as in "5." or ".5", but not both.
  if (w0 == w1 && f0 == f1) return std::nullopt;
  __int128 exponent = 0;
  bool saturated = false;
  if (p < end) {
    if (*p != 'e' && *p != 'E') return std::nullopt;
    ++p;
    int esign = 1;
    if (p < end && (*p == '+' || *p == '-')) esign = *p++ == '-' ? -1 : 1;
    const char* const e0 = p;
    while (p < end && is_digit(*p)) ++p;
    if (p == e0 || p != end) return std::nullopt;
    // Padding zeros must not count towards the limit, so "1E+03" holds the exponent 3.
    const std::string_view held = strip_leading_zeros(std::string_view(e0, static_cast<size_t>(p - e0)));
    if (held.size() > kDecimalExponentDigits) {
      saturated = true;
      exponent = esign * kSaturatedPoint;
    } else {
      // At most 36 digits remain, so the sum stays below 10^36 and cannot overflow.
      for (char c : held) exponent = exponent * 10 + (c - '0');
      exponent *= esign;
    }
  }

  Decimal d;
  const char* i0 = w0;
  while (i0 < w1 && *i0 == '0') ++i0;
  const char* t1 = f1;  // the fraction without its trailing zeros
  while (t1 > f0 && t1[-1] == '0') --t1;
  if (i0 < w1) {
    d.point = w1 - i0;
    if (t1 > f0) {
      // Zeros ending the integer part are significant once fraction digits follow: 100.5 gives
      // "100" and "5" with point 3.
      d.head = std::string_view(i0, static_cast<size_t>(w1 - i0));
      d.tail = std::string_view(f0, static_cast<size_t>(t1 - f0));
    } else {
      // With no fraction digits those zeros go, but the point still counts them: 100 gives "1"
      // with point 3, the same as 1e2.
      const char* h1 = w1;
      while (h1[-1] == '0') --h1;  // stops at i0's non-zero digit
      d.head = std::string_view(i0, static_cast<size_t>(h1 - i0));
    }
  } else {
    const char* l0 = f0;
    while (l0 < t1 && *l0 == '0') ++l0;
    if (l0 == t1) return Decimal{};  // zero, whatever its sign and exponent
    // Each zero skipped after the point lowers the power by one: 0.00125 gives "125" with point
    // -2.
    d.point = -(l0 - f0);
    d.head = std::string_view(l0, static_cast<size_t>(t1 - l0));
  }
  d.sign = sign;
  d.saturated = saturated;
  // A saturated point ignores where the digits stood, which leaves such numbers of one sign and
  // direction tied on point.
  d.point = saturated ? exponent : d.point + exponent;
  return d;
}

int compare_decimals(const Decimal& a, const Decimal& b) {
  if (a.sign != b.sign) return a.sign < b.sign ? -1 : 1;
  if (a.sign == 0) return 0;
  const int m = compare_magnitudes(a, b);
  // Among negatives the larger magnitude is the smaller number.
  return a.sign > 0 ? m : -m;
}

DecimalValue::DecimalValue(const Decimal& d) : sign(d.sign), point(d.point), saturated(d.saturated) {
  // Joining both pieces lets view() return all the digits as the head.
  digits.reserve(d.size());
  digits.append(d.head);
  digits.append(d.tail);
}

double floor_double(const Decimal& d) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double x = nearest_double(d);
  if (std::isinf(x)) return x > 0 ? std::numeric_limits<double>::max() : -inf;
  // Rounding to nearest may have landed above `d`; one step down is then enough, as no double lies
  // between.
  return compare_with_double(d, x) >= 0 ? x : std::nextafter(x, -inf);
}

double ceil_double(const Decimal& d) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double x = nearest_double(d);
  if (std::isinf(x)) return x > 0 ? inf : -std::numeric_limits<double>::max();
  return compare_with_double(d, x) <= 0 ? x : std::nextafter(x, inf);
}

bool survives_double(std::string_view text) {
  const std::optional<Decimal> d = read_decimal(text);
  if (!d) return false;
  const double x = nearest_double(*d);
  // An infinity has no decimal spelling for read_decimal to take below.
  if (std::isinf(x)) return false;
  const std::string shortest = float_repr(x);
  // Values are compared, not spellings, so "2.50" matches a shortest form of "2.5".
  return compare_decimals(*d, *read_decimal(shortest)) == 0;
}

}  // namespace base
