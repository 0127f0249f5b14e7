#include "core/decimal.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view digit_run(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return s.substr(start, i - start);
}

std::string_view strip_leading_zeros(std::string_view s) {
  size_t k = 0;
  while (k < s.size() && s[k] == '0') ++k;
  return s.substr(k);
}

std::string_view strip_trailing_zeros(std::string_view s) {
  size_t k = s.size();
  while (k > 0 && s[k - 1] == '0') --k;
  return s.substr(0, k);
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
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
  if (a.point != b.point) return a.point < b.point ? -1 : 1;
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const char x = a.digit(k), y = b.digit(k);
    if (x != y) return x < y ? -1 : 1;
  }
  // No trailing zeros: the one with more digits is the larger.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// The nearest double to `d` (correctly rounded, an infinity past the
// largest finite double).
double nearest_double(const Decimal& d) {
  if (d.sign == 0) return 0.0;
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
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 770);
  return compare_decimals(d, *read_decimal(std::string_view(buf, static_cast<size_t>(r.ptr - buf))));
}

}  // namespace

std::optional<Decimal> read_decimal(std::string_view s) {
  size_t i = 0;
  int sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  const std::string_view whole = digit_run(s, i);
  std::string_view frac;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digit_run(s, i);
  }
  if (whole.empty() && frac.empty()) return std::nullopt;
  __int128 exponent = 0;
  bool saturated = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    int esign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) esign = s[i++] == '-' ? -1 : 1;
    const std::string_view edigits = digit_run(s, i);
    if (edigits.empty()) return std::nullopt;
    const std::string_view held = strip_leading_zeros(edigits);
    if (held.size() > kDecimalExponentDigits) {
      saturated = true;
      exponent = esign * kSaturatedPoint;
    } else {
      for (char c : held) exponent = exponent * 10 + (c - '0');
      exponent *= esign;
    }
  }
  if (i != s.size()) return std::nullopt;

  Decimal d;
  const std::string_view int_digits = strip_leading_zeros(whole);
  if (!int_digits.empty()) {
    d.tail = strip_trailing_zeros(frac);
    d.head = d.tail.empty() ? strip_trailing_zeros(int_digits) : int_digits;
    d.point = static_cast<__int128>(int_digits.size());
  } else {
    const std::string_view lead = strip_leading_zeros(frac);
    d.head = strip_trailing_zeros(lead);
    d.point = -static_cast<__int128>(frac.size() - lead.size());
  }
  if (d.head.empty()) return Decimal{};  // zero, whatever its sign and exponent
  d.sign = sign;
  d.saturated = saturated;
  d.point = saturated ? exponent : d.point + exponent;
  return d;
}

int compare_decimals(const Decimal& a, const Decimal& b) {
  if (a.sign != b.sign) return a.sign < b.sign ? -1 : 1;
  if (a.sign == 0) return 0;
  const int m = compare_magnitudes(a, b);
  return a.sign > 0 ? m : -m;
}

DecimalValue::DecimalValue(const Decimal& d) : sign(d.sign), point(d.point), saturated(d.saturated) {
  digits.reserve(d.size());
  digits.append(d.head);
  digits.append(d.tail);
}

double floor_double(const Decimal& d) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double x = nearest_double(d);
  if (std::isinf(x)) return x > 0 ? std::numeric_limits<double>::max() : -inf;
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
  if (std::isinf(x)) return false;
  const std::string shortest = float_repr(x);
  return compare_decimals(*d, *read_decimal(shortest)) == 0;
}

}  // namespace base
