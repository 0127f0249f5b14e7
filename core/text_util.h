// Small text helpers every layer shares: trimming, percent-decoding,
// hexadecimal digits, rounding to decimals, CSV fields and HTTP dates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// ---- white space ----

// ASCII white space: blank, tab, line feed, carriage return, vertical tab
// and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";
// `s` without the leading and trailing bytes that `chars` holds (a view
// into `s`; protocols that allow only some white space name it).
std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace);
// Only the leading ones, or only the trailing ones.
std::string_view trim_start(std::string_view s, std::string_view chars = kAsciiSpace);
std::string_view trim_end(std::string_view s, std::string_view chars = kAsciiSpace);

// ---- URL pieces and hexadecimal ----

// Percent-decoding of a URL piece: "%" and two hexadecimal digits (either
// case) become that byte, and with `plus_is_blank` (form text) "+" becomes
// a blank; a "%" without two hexadecimal digits after it stays as it is.
// The result is bytes: a caller that wants text reads it as UTF-8 itself.
std::string percent_decode(std::string_view s, bool plus_is_blank = false);

// The hexadecimal digit of the low four bits of `v`, lower case unless
// `upper`. (base::hex_value in core/text.h reads one.)
inline char hex_digit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}
// Appends the two hexadecimal digits of byte `b`.
inline void append_hex_byte(std::string& out, unsigned char b, bool upper = false) {
  out += hex_digit(b >> 4, upper);
  out += hex_digit(b, upper);
}

// ---- numbers ----

// `x` rounded to `digits` decimals as a correctly rounded decimal
// conversion does it: to the nearest on the double's exact binary value,
// exact halves to even (1.005 is a little below its half and gives 1.0;
// 0.125 gives 0.12). The result is the double nearest that decimal.
double round_decimals(double x, int digits);

// ---- CSV cells ----

// True when `cell` is one complete quoted field: at least two bytes, '"'
// at both ends and every '"' between them doubled.
bool is_quoted_field(std::string_view cell);
// Appends `cell` as one field of a row whose fields are joined by
// `separator`: as it is when it holds no '"', CR, LF or `separator` (an
// empty separator matches nothing), or when it already is one quoted field
// (a stored quoted cell is written as it was read); otherwise between '"'
// with each '"' doubled.
void append_csv_field(std::string& out, std::string_view cell, std::string_view separator = ",");
// A cell without its quoting: when it has at least two bytes and starts
// and ends with '"', the text between them with each doubled '"' (left to
// right, no overlap) made one; otherwise the cell unchanged.
std::string csv_unquote(std::string_view cell);

// ---- HTTP dates ----

// The HTTP date (IMF-fixdate) of `seconds` since the epoch:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(int64_t seconds);
// http_date of the current second (formatted once a second per thread).
const std::string& http_date_now();

}  // namespace base
