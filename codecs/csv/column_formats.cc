/*
 * Converts table cells to 64-bit integers and back, for fixed-point numbers and for dates and
 * times. Parsing first checks the shape of the text, then folds its digits into one integer in the
 * column's smallest unit; writing splits that integer again and refuses values that do not fit the
 * format. Parsing may accept a cell whose exact spelling is lost, so a caller must write the value
 * and compare before relying on it. The writers are templates over the output type, and a time
 * format can also be saved as four bytes.
 */
#include "codecs/csv/column_formats.h"

#include <cstring>
#include <string>

#include "core/errors.h"
#include "query/number_grammar.h"

namespace csv_codec {

namespace {

// Indexed by a number of decimal digits, 0 to 18. The last entry, 10^18, still fits a signed
// 64-bit integer.
constexpr uint64_t kPow10[19] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull};

bool digit(char c) { return c >= '0' && c <= '9'; }

void append_zeros(Bytes& out, size_t n) { out.append(n, '0'); }
void append_zeros(base::DecodedOutput& out, size_t n) { std::memset(out.extend(n), '0', n); }

// Appends `v` in decimal, zero-padded to at least `width` digits.
template <typename Out>
void put_uint(uint64_t v, unsigned width, Out& out) {
  // Digits from the end of the buffer, then at most two appends: this runs
  // for every number and date part of a decoded table.
  char buf[20];
  // Filled backwards, since the lowest digit comes first; 20 characters hold the largest uint64_t.
  char* p = buf + sizeof buf;
  // The body runs once even for 0, which therefore yields the digit "0".
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  const size_t n = static_cast<size_t>(buf + sizeof buf - p);
  if (n < width) append_zeros(out, width - n);
  out.append(p, n);
}

// Reads `n` digits at `p` into v; false when any is not a digit.
bool get_digits(BytesView s, size_t p, size_t n, unsigned& v) {
  // The bounds check lets callers probe near the end of a cell. After a failure v may hold a
  // partial number. Callers ask for at most 6 digits, so v cannot overflow.
  if (p + n > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!digit(s[p + k])) return false;
    v = v * 10 + static_cast<unsigned>(s[p + k] - '0');
  }
  return true;
}

// Division in C++ rounds toward zero; this rounds down for a positive b, so the remainder is never
// negative. One second before the epoch gives floor_div(-1, 86400) = -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

[[noreturn]] void bad_value(const char* what) { throw base::ValueError(std::string("columnar: ") + what); }

}  // namespace

// ---- numbers -------------------------------------------------------------------

std::optional<NumShape> num_shape(BytesView cell, char point) {
  size_t i = 0, n = cell.size();
  if (i < n && cell[i] == '-') ++i;
  size_t a = i;
  while (i < n && digit(cell[i])) ++i;
  size_t int_len = i - a;
  // At least one integer digit is required, so ".5" and "-" fail. The upper limit also keeps the
  // length within uint8_t.
  if (int_len == 0 || int_len > NumFormat::kMaxWidth) return std::nullopt;
  size_t frac_len = 0;
  if (i < n && cell[i] == point) {
    size_t b = ++i;
    while (i < n && digit(cell[i])) ++i;
    frac_len = i - b;
    // A point must be followed by digits: "1." is no number here.
    if (frac_len == 0 || frac_len > NumFormat::kMaxScale) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // The fixed-point shape is a subset of the shared decimal grammar; the
  // check keeps the two in step should that grammar ever narrow.
  if (frac_len > 0 && point == '.' && !kz9_query::_parse_decimal(cell)) return std::nullopt;
  NumShape s;
  s.int_len = static_cast<uint8_t>(int_len);
  s.padded = int_len > 1 && cell[a] == '0';
  // Skips all leading zeros, so "02134" has 4 significant digits and the integer part "0" has
  // none.
  size_t z = a;
  while (z < a + int_len && cell[z] == '0') ++z;
  s.sig_digits = static_cast<uint8_t>(a + int_len - z);
  s.frac_len = static_cast<uint8_t>(frac_len);
  return s;
}

bool NumFormat::parse(BytesView cell, int64_t& value, uint8_t& cell_scale) const {
  auto s = num_shape(cell, point);
  // Significant integer digits plus the column scale stay within 18, which keeps the result below
  // 10^18 and the arithmetic below free of overflow. At scale 2, sixteen nines before the point
  // pass and seventeen do not.
  if (!s || s->frac_len > scale || s->sig_digits + scale > kMaxScale) return false;
  bool neg = cell[0] == '-';
  size_t p = neg ? 1 : 0;
  uint64_t ip = 0;
  for (size_t k = 0; k < s->int_len; ++k) ip = ip * 10 + static_cast<uint64_t>(cell[p + k] - '0');
  uint64_t fp = 0;
  for (size_t k = 0; k < s->frac_len; ++k) fp = fp * 10 + static_cast<uint64_t>(cell[p + s->int_len + 1 + k] - '0');
  // Both parts are brought to the column scale. For "-2.5" at scale 3 this is 2 * 1000 + 5 * 100 =
  // 2500, negated on the next line.
  uint64_t m = ip * kPow10[scale] + fp * kPow10[scale - s->frac_len];
  // The sign of a zero is lost here: "-0" becomes 0 and would be written as "0", which the
  // caller's comparison catches.
  value = neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
  cell_scale = s->frac_len;
  return true;
}

template <typename Out>
void NumFormat::write_to(int64_t value, uint8_t cell_scale, Out& out) const {
  // Must come before the table lookup below, where scale - cell_scale would otherwise be negative.
  if (cell_scale > scale) bad_value("cell scale beyond the column scale");
  // Negating in unsigned arithmetic is defined even for INT64_MIN, which has no positive int64_t
  // counterpart; the range check then refuses it.
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (u >= kPow10[18]) bad_value("number out of range");
  if (cell_scale != scale) {  // divisions by a table's value are slow: only when needed
    // Drops the digits the cell did not show. Value -2500 at scale 3 with cell scale 1 has unit
    // 100, so u becomes 25 and the text "-2.5". A remainder would mean digits lost, hence the
    // error.
    const uint64_t unit = kPow10[scale - cell_scale];
    if (u % unit != 0) bad_value("number finer than its cell scale");
    u /= unit;
  }
  // The text from its end: the fraction's `cell_scale` digits and the
  // point, then the integer digits zero-padded to `width`, then the sign;
  // one append. Digits of u < 10^18 and a uint8_t width fit.
  char buf[1 + 255 + 1 + kMaxScale];
  char* const end = buf + sizeof buf;
  char* p = end;
  if (cell_scale > 0) {
    // Counts digits instead of stopping at u = 0, so value 5 with three fraction digits gives
    // "005" after the point.
    for (unsigned i = 0; i < cell_scale; ++i, u /= 10) *--p = static_cast<char>('0' + u % 10);
    *--p = point;
  }
  // Padding is measured from here, so width counts integer digits only, without the point,
  // fraction or sign.
  char* const int_end = p;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (int_end - p < width) *--p = '0';
  if (value < 0) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

// ---- dates and times -------------------------------------------------------------

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Rounding down matters for January of
  // year 0, which falls in year -1 here.
  const int64_t era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. The term (153 * k + 2) / 5 gives the days before month k:
  // 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so the latter yields 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // = 146096, this is (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months 0 to 9 are March to December; 10 and 11 are January and February, for which the next
  // line adds the year back.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

namespace {

// m must be 1 to 12, as it indexes the table.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned dim[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : dim[m - 1];
}

bool date_sep_ok(char c) { return c == '-' || c == '/' || c == '.'; }

}  // namespace

// Looks at the shape only: month 13 passes here and is refused by parse().
std::optional<TimeFormat> TimeFormat::detect(BytesView cell) {
  TimeFormat f;
  size_t p = 0;
  unsigned v;
  if (cell.size() >= 10 && get_digits(cell, 0, 4, v) && date_sep_ok(cell[4]) && get_digits(cell, 5, 2, v) &&
      cell[7] == cell[4] && get_digits(cell, 8, 2, v)) {
    f.has_date = true;
    f.date_sep = cell[4];
    p = 10;
    // A "Z" directly after the date is left for the check near the end, so a date alone may carry
    // it.
    if (p < cell.size() && cell[p] != 'Z') {
      if (cell[p] != 'T' && cell[p] != ' ') return std::nullopt;
      f.time_sep = cell[p++];
      if (p >= cell.size()) return std::nullopt;
    }
  }
  if (p + 5 <= cell.size() && get_digits(cell, p, 2, v) && cell[p + 2] == ':' && get_digits(cell, p + 3, 2, v)) {
    f.has_time = true;
    p += 5;
    if (p + 3 <= cell.size() && cell[p] == ':' && get_digits(cell, p + 1, 2, v)) {
      f.has_seconds = true;
      p += 3;
      if (p < cell.size() && cell[p] == '.') {
        size_t b = ++p;
        while (p < cell.size() && digit(cell[p])) ++p;
        if (p == b || p - b > kMaxFrac) return std::nullopt;
        f.frac = static_cast<uint8_t>(p - b);
      }
    }
  } else if (f.has_date && p > 10) {
    return std::nullopt;  // a separator with no time after it
  }
  if (p < cell.size() && cell[p] == 'Z') {
    f.zulu = true;
    ++p;
  }
  if (p != cell.size() || (!f.has_date && !f.has_time)) return std::nullopt;
  if (!f.has_date || !f.has_time) f.time_sep = 'T';
  if (!f.has_time) f.zulu = f.zulu && f.has_date;
  return f;
}

bool TimeFormat::parse(BytesView cell, int64_t& value) const {
  size_t p = 0;
  int64_t t = 0;
  if (has_date) {
    unsigned y, m, d;
    if (cell.size() < 10 || !get_digits(cell, 0, 4, y) || cell[4] != date_sep || !get_digits(cell, 5, 2, m) ||
        cell[7] != date_sep || !get_digits(cell, 8, 2, d))
      return false;
    // The month is checked first because days_in_month() indexes by it.
    if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
    t = days_from_civil(y, m, d);
    p = 10;
    if (has_time) {
      if (p >= cell.size() || cell[p] != time_sep) return false;
      ++p;
    }
  }
  if (has_time) {
    unsigned hh, mm, ss = 0;
    if (!get_digits(cell, p, 2, hh) || p + 2 >= cell.size() || cell[p + 2] != ':' || !get_digits(cell, p + 3, 2, mm))
      return false;
    p += 5;
    if (has_seconds) {
      if (p >= cell.size() || cell[p] != ':' || !get_digits(cell, p + 1, 2, ss)) return false;
      p += 3;
    }
    if (hh > 23 || mm > 59 || ss > 59) return false;
    int64_t secs = hh * 3600 + mm * 60 + ss;
    // t counts days until here and seconds from here on; without a time it stays in days.
    t = has_date ? t * 86400 + secs : secs;
  }
  unsigned fv = 0;
  if (frac > 0) {
    if (p >= cell.size() || cell[p] != '.' || !get_digits(cell, p + 1, frac, fv)) return false;
    p += 1 + frac;
  }
  if (zulu) {
    if (p >= cell.size() || cell[p] != 'Z') return false;
    ++p;
  }
  if (p != cell.size()) return false;
  // Set only on success. "1969-12-31T23:59:59Z" is day -1, so -86400 + 86399 = -1.
  value = t * static_cast<int64_t>(kPow10[frac]) + fv;
  return true;
}

template <typename Out>
void TimeFormat::write_to(int64_t value, Out& out) const {
  const int64_t unit = static_cast<int64_t>(kPow10[frac]);
  // Rounding down keeps the fraction non-negative: with 3 fraction digits, value -1 is second -1
  // plus 999 thousandths, written as 23:59:59.999.
  int64_t t = floor_div(value, unit);
  int64_t fv = value - t * unit;
  int64_t secs = 0, days = t;
  if (has_time) {
    if (has_date) {
      days = floor_div(t, 86400);
      secs = t - days * 86400;
    } else {
      if (t < 0 || t >= 86400) bad_value("time of day out of range");
      secs = t;
    }
  }
  if (has_date) {
    // Years 0..9999 only: the four-digit field holds nothing else.
    if (days < -719528 || days > 2932896) bad_value("date out of range");
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    put_uint(static_cast<uint64_t>(y), 4, out);
    out += date_sep;
    put_uint(m, 2, out);
    out += date_sep;
    put_uint(d, 2, out);
    if (has_time) out += time_sep;
  }
  if (has_time) {
    put_uint(static_cast<uint64_t>(secs / 3600), 2, out);
    out += ':';
    put_uint(static_cast<uint64_t>(secs / 60 % 60), 2, out);
    if (has_seconds) {
      out += ':';
      put_uint(static_cast<uint64_t>(secs % 60), 2, out);
    }
  }
  if (frac > 0) {
    out += '.';
    // Padded to frac digits, so 1 at six digits is written "000001".
    put_uint(static_cast<uint64_t>(fv), frac, out);
  }
  if (zulu) out += 'Z';
}

// The template bodies are visible in this source file only; these overloads instantiate them for
// both output types.
void NumFormat::write(int64_t value, uint8_t cell_scale, Bytes& out) const { write_to(value, cell_scale, out); }
void NumFormat::write(int64_t value, uint8_t cell_scale, base::DecodedOutput& out) const {
  write_to(value, cell_scale, out);
}
void TimeFormat::write(int64_t value, Bytes& out) const { write_to(value, out); }
void TimeFormat::write(int64_t value, base::DecodedOutput& out) const { write_to(value, out); }

void TimeFormat::save(Bytes& out) const {
  // The bit values and the byte order are the stored format and must match load().
  uint8_t flags = (has_date ? 1 : 0) | (has_time ? 2 : 0) | (has_seconds ? 4 : 0) | (zulu ? 8 : 0);
  out += static_cast<char>(flags);
  out += date_sep;
  out += time_sep;
  out += static_cast<char>(frac);
}

TimeFormat TimeFormat::load(BytesView buf, size_t& pos) {
  if (pos + 4 > buf.size()) bad_value("truncated time format");
  TimeFormat f;
  uint8_t flags = static_cast<uint8_t>(buf[pos]);
  f.has_date = flags & 1;
  f.has_time = flags & 2;
  f.has_seconds = flags & 4;
  f.zulu = flags & 8;
  f.date_sep = buf[pos + 1];
  f.time_sep = buf[pos + 2];
  f.frac = static_cast<uint8_t>(buf[pos + 3]);
  pos += 4;
  // Refuses combinations detect() cannot produce. The limit on frac also matters for parse() and
  // write_to(), which use it as an index into kPow10.
  if ((flags & ~15) || (!f.has_date && !f.has_time) || f.frac > kMaxFrac || (f.frac && !f.has_seconds) ||
      (f.has_seconds && !f.has_time))
    bad_value("invalid time format");
  return f;
}

}  // namespace csv_codec
