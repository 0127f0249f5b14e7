/*
 * Converts attribute texts to numbers and numbers back to canonical texts: timestamps as epoch
 * seconds, coordinates as counts of 10^-7, and plain integers. The try_ functions report bad input
 * as an absent value, while parse_ts and quant throw a ValueError for it. Timestamp and coordinate
 * readers accept more spellings than the writers produce: \"1.50\" reads as 15000000, which is
 * written as \"1.5\". A caller that needs the exact text back therefore has to compare the
 * rewritten text with the source.
 */
#include "codecs/osmxml/osm_values.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "codecs/osmxml/osm_text.h"
#include "core/errors.h"

namespace osmxml_codec {
namespace {

// Epoch seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinEpoch = -62135596800LL;
constexpr int64_t kMaxEpoch = 253402300799LL;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // The offset makes the division round down for negative years, which keeps yoe within 0..399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March, 31
  // for April, 61 for May. For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so the
  // result is 584388 + 135080 - 719468 = 0.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, using the same March-based years and 400-year eras of 146097 days.
void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. The last term matters only on
  // the final day of an era: doe 146096 would otherwise give year 400 instead of 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, as it indexes the table unchecked.
int days_in_month(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// One date/time field of the timestamp pattern: the two-character forms
// are tried first and kept only when the separator `sep` follows them, as
// a backtracking pattern match would; then the one-digit form. `two_ok`
// tells which two-character texts the field's pattern admits.
template <typename TwoOk>
bool take_field(std::string_view s, size_t& p, TwoOk two_ok, bool one_digit_ok, char sep_a, char sep_b, int& value) {
  auto sep_at = [&](size_t i) { return i < s.size() && (s[i] == sep_a || s[i] == sep_b); };
  if (p + 2 <= s.size() && two_ok(s[p], s[p + 1]) && sep_at(p + 2)) {
    value = (s[p] == ' ' ? 0 : (s[p] - '0') * 10) + (s[p + 1] - '0');
    // The position stops on the separator, not after it; the caller steps over it.
    p += 2;
    return true;
  }
  if (one_digit_ok && p < s.size() && digit(s[p]) && sep_at(p + 1)) {
    value = s[p] - '0';
    p += 1;
    return true;
  }
  return false;
}

locale_t c_locale() {
  // Created once and kept for the life of the process. Reading numbers through it makes the
  // decimal point a point whatever locale the program has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Checks the decimal-literal grammar (digits with single underscores
// between digits, optional point and fraction, optional exponent) and
// returns the literal without its underscores, or absent.
std::optional<std::string> clean_decimal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t p = 0;
  // A run of digits where an underscore may only stand between two digits.
  auto digits = [&](size_t& count) {
    count = 0;
    while (p < s.size()) {
      if (digit(s[p])) {
        out.push_back(s[p++]);
        // The count is per run, so an underscore cannot open a run. \"1_000\" becomes \"1000\",
        // while \"_1\", \"1_\" and \"1__0\" leave an underscore unread and are rejected further
        // on.
        ++count;
      } else if (s[p] == '_' && count > 0 && p + 1 < s.size() && digit(s[p + 1])) {
        ++p;
      } else {
        break;
      }
    }
  };
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) out.push_back(s[p++]);
  size_t int_digits = 0, frac_digits = 0;
  digits(int_digits);
  if (p < s.size() && s[p] == '.') {
    out.push_back(s[p++]);
    digits(frac_digits);
  }
  // One digit on either side of the point is enough: \".5\" and \"5.\" pass, a lone \".\" does
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    out.push_back(s[p++]);
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) out.push_back(s[p++]);
    size_t exp_digits = 0;
    digits(exp_digits);
    if (exp_digits == 0) return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  return out;
}

// `lower` must already be in lower case; only `a` is folded, and only its ASCII letters.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Keeps the causes of failure apart so that quant can word its message; try_quant treats them all
// alike.
enum class QuantError { kNone, kSyntax, kNaN, kInfinite, kRange };

// Fast exact path for plain texts "-?D{1,4}(.D{0,7})?": the double error of
// reading and scaling stays far below one half, so the count is exact.
bool quant_plain(std::string_view s, BigInt& q) {
  size_t p = 0;
  bool neg = false;
  if (p < s.size() && s[p] == '-') {
    neg = true;
    ++p;
  }
  int64_t ip = 0;
  size_t n_int = 0;
  while (p < s.size() && digit(s[p]) && n_int < 5) ip = ip * 10 + (s[p++] - '0'), ++n_int;
  // The loop reads at most one digit beyond the four allowed, enough to notice a longer number
  // without overflowing on a long run. Such texts are left to the general path.
  if (n_int == 0 || n_int > 4) return false;
  int64_t fp = 0;
  size_t n_frac = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && digit(s[p]) && n_frac < 8) fp = fp * 10 + (s[p++] - '0'), ++n_frac;
    if (n_frac > 7) return false;
  }
  if (p != s.size()) return false;
  // Pads the fraction to seven digits. For \"-6.13\", fp goes from 13 to 1300000, so v is 61300000
  // and q is -61300000.
  for (size_t i = n_frac; i < 7; ++i) fp *= 10;
  int64_t v = ip * 10000000 + fp;
  q = neg ? -v : v;
  return true;
}

QuantError quant_impl(std::string_view s, BigInt& q) {
  if (quant_plain(s, q)) return QuantError::kNone;
  std::string_view t = strip_ws(s);
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // The special names are tested before the grammar check, which would report them as syntax
  // errors.
  if (equals_ignore_case(body, "nan")) return QuantError::kNaN;
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) return QuantError::kInfinite;
  auto cleaned = clean_decimal(t);
  if (!cleaned) return QuantError::kSyntax;
  // strtod_l would also take forms such as hexadecimal, so only text that passed clean_decimal
  // reaches it.
  double d = strtod_l(cleaned->c_str(), nullptr, c_locale());
  double prod = d * 10000000.0;
  // A finite literal can also end here: \"1e400\" overflows to infinity when read.
  if (std::isinf(prod)) return QuantError::kInfinite;
  double r = std::nearbyint(prod);  // round half to even in the default mode
  // The cast below is defined only for values that fit the 128-bit type, so the bound must be
  // checked first. \"1e31\" scales to about 10^38 and passes; \"1e32\" is refused.
  if (!(std::fabs(r) < 1.7014118346046923e38)) return QuantError::kRange;  // 2^127
  q = static_cast<BigInt>(r);
  return QuantError::kNone;
}

}  // namespace

// Shortened fields are accepted, so \"2020-1-5T7:03:09Z\" gives 1578207789, which fmt_ts writes as
// \"2020-01-05T07:03:09Z\". Each field is accepted only together with the separator after it.
std::optional<int64_t> try_parse_ts(std::string_view s) {
  // Year: exactly four digits.
  if (s.size() < 5 || !digit(s[0]) || !digit(s[1]) || !digit(s[2]) || !digit(s[3]) || s[4] != '-') return std::nullopt;
  int64_t year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  size_t p = 5;
  int month, day, hour, minute, second;
  auto month2 = [](char a, char b) { return (a == '1' && b >= '0' && b <= '2') || (a == '0' && b >= '1' && b <= '9'); };
  auto one_to_nine = [](char c) { return c >= '1' && c <= '9'; };
  // The one-digit branch below reads s[p] without a bounds check of its own; the day needs the
  // same guard.
  if (p >= s.size()) return std::nullopt;
  // Month: 1[0-2] | 0[1-9] | [1-9]
  if (p + 2 <= s.size() && month2(s[p], s[p + 1]) && p + 2 < s.size() && s[p + 2] == '-') {
    month = (s[p] - '0') * 10 + (s[p + 1] - '0');
    p += 2;
  } else if (one_to_nine(s[p]) && p + 1 < s.size() && s[p + 1] == '-') {
    month = s[p] - '0';
    p += 1;
  } else {
    return std::nullopt;
  }
  ++p;  // '-'
  // Day: 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9]
  auto day2 = [&](char a, char b) {
    return (a == '3' && (b == '0' || b == '1')) || ((a == '1' || a == '2') && digit(b)) ||
           (a == '0' && one_to_nine(b)) || (a == ' ' && one_to_nine(b));
  };
  if (p >= s.size()) return std::nullopt;
  if (p + 2 < s.size() && day2(s[p], s[p + 1]) && (s[p + 2] == 'T' || s[p + 2] == 't')) {
    // A leading space counts as a zero tens digit, so \" 5\" is day 5.
    day = (s[p] == ' ' ? 0 : (s[p] - '0') * 10) + (s[p + 1] - '0');
    p += 2;
  } else if (one_to_nine(s[p]) && p + 1 < s.size() && (s[p + 1] == 'T' || s[p + 1] == 't')) {
    day = s[p] - '0';
    p += 1;
  } else {
    return std::nullopt;
  }
  ++p;  // 'T'
  // Hour: 2[0-3] | [01]\d | \d
  auto hour2 = [](char a, char b) { return (a == '2' && b >= '0' && b <= '3') || ((a == '0' || a == '1') && digit(b)); };
  if (!take_field(s, p, hour2, true, ':', ':', hour)) return std::nullopt;
  ++p;
  // Minute: [0-5]\d | \d
  auto minute2 = [](char a, char b) { return a >= '0' && a <= '5' && digit(b); };
  if (!take_field(s, p, minute2, true, ':', ':', minute)) return std::nullopt;
  ++p;
  // Second: 6[01] | [0-5]\d | \d
  auto second2 = [](char a, char b) { return (a == '6' && (b == '0' || b == '1')) || (a >= '0' && a <= '5' && digit(b)); };
  if (!take_field(s, p, second2, true, 'Z', 'z', second)) return std::nullopt;
  ++p;
  if (p != s.size()) return std::nullopt;  // text left after the Z
  // These texts fit the pattern but name no valid time: year 0000, 30 February, or the seconds 60
  // and 61. The month is already known to be 1..12, as days_in_month requires.
  if (year < 1 || day > days_in_month(year, month) || second > 59) return std::nullopt;
  // With years limited to 1..9999, the result lies within the range fmt_ts accepts.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

int64_t parse_ts(std::string_view ts) {
  auto v = try_parse_ts(ts);
  if (!v) throw base::ValueError("time data '" + std::string(ts) + "' does not match format '%Y-%m-%dT%H:%M:%SZ'");
  return *v;
}

std::string fmt_ts(BigInt epoch) {
  // Checked before narrowing to 64 bits; it also guarantees a year that fits the four-digit field.
  if (epoch < kMinEpoch || epoch > kMaxEpoch) throw base::ValueError("year is out of range");
  int64_t e = static_cast<int64_t>(epoch);
  // Rounds down rather than toward zero, so secs stays within 0..86399. Epoch -1 gives day -1 and
  // second 86399, which is 1969-12-31T23:59:59Z.
  int64_t days = e >= 0 ? e / 86400 : -((-e + 86399) / 86400);
  int64_t secs = e - days * 86400;
  int64_t y;
  int m, d;
  civil_from_days(days, y, m, d);
  // Exactly the 20 characters of the text with no terminator, so the string is built with an
  // explicit length.
  char buf[20];
  auto two = [&](int at, int v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, static_cast<int>(y / 100));
  two(2, static_cast<int>(y % 100));
  buf[4] = '-';
  two(5, m);
  buf[7] = '-';
  two(8, d);
  buf[10] = 'T';
  two(11, static_cast<int>(secs / 3600));
  buf[13] = ':';
  two(14, static_cast<int>(secs / 60 % 60));
  buf[16] = ':';
  two(17, static_cast<int>(secs % 60));
  buf[19] = 'Z';
  return std::string(buf, sizeof buf);
}

std::optional<BigInt> try_quant(std::string_view s) {
  BigInt q;
  if (quant_impl(s, q) != QuantError::kNone) return std::nullopt;
  return q;
}

BigInt quant(std::string_view s) {
  BigInt q = 0;
  switch (quant_impl(s, q)) {
    case QuantError::kNone:
      return q;
    case QuantError::kSyntax:
      throw base::ValueError("could not convert string to float: '" + std::string(s) + "'");
    case QuantError::kNaN:
      throw base::ValueError("cannot convert float NaN to integer");
    case QuantError::kInfinite:
      throw base::ValueError("cannot convert float infinity to integer");
    case QuantError::kRange:
      break;
  }
  throw base::ValueError("coordinate out of range");
}

std::string fmt_coord(BigInt q) {
  std::string out;
  BigInt mag = q < 0 ? -q : q;
  if (mag < (static_cast<BigInt>(1) << 52)) {
    // Below 2^52 the double quotient lies so close to the exact decimal
    // q / 10^7 that rounding it to seven decimals gives q's own digits.
    if (q < 0) out.push_back('-');
    // The sign is written separately because the whole part may be 0 and would lose it: q = -5
    // gives \"-0.0000005\".
    append_int(out, mag / 10000000);
    int64_t frac = static_cast<int64_t>(mag % 10000000);
    if (frac != 0) {
      // The point and seven digits, filled from the right so that leading zeros of the fraction
      // are kept.
      char buf[8] = {'.'};
      for (int i = 7; i >= 1; --i, frac /= 10) buf[i] = static_cast<char>('0' + frac % 10);
      out.append(buf, sizeof buf);
    }
  } else {
    double d = static_cast<double>(q) / 10000000.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.7f", d);
    out = buf;
  }
  size_t dot = out.find('.');
  // Trim zeros only after a point. The whole number \"10\" from q = 100000000 has none and must
  // keep its zero.
  if (dot != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

void append_int(std::string& out, BigInt v) {
  // Room for the 39 digits a 128-bit value can have.
  char buf[48];
  size_t n = 0;
  bool neg = v < 0;
  // Work on the negative side so the most negative value needs no care.
  BigInt x = neg ? v : -v;
  // x is zero or negative, so x % 10 lies in -9..0 and subtracting it yields the digit. The body
  // runs once even for 0, which gives \"0\". Digits come out last first and are reversed below.
  do {
    buf[n++] = static_cast<char>('0' - static_cast<int>(x % 10));
    x /= 10;
  } while (x != 0);
  if (neg) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

std::string int_text(BigInt v) {
  std::string out;
  append_int(out, v);
  return out;
}

// Accepts only texts that int_text would reproduce exactly, so the number can stand in for the
// text.
std::optional<int64_t> canonical_int(std::string_view s, int64_t limit) {
  size_t p = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    p = 1;
  }
  size_t n = s.size() - p;
  if (n == 0 || n > 18) return std::nullopt;  // 18 digits stay below 2^63
  // Rejects \"007\" and \"-0\", whose spelling would be lost; a plain \"0\" passes.
  if (s[p] == '0' && (n > 1 || neg)) return std::nullopt;
  int64_t v = 0;
  for (; p < s.size(); ++p) {
    if (!digit(s[p])) return std::nullopt;
    v = v * 10 + (s[p] - '0');
  }
  // The limit applies to the magnitude, before the sign is restored, so -limit is still accepted.
  if (v > limit) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace osmxml_codec
