// Shared text formats: byte-string and text literals, grouped integers,
// fixed-width console fields and the shortest round-trip real number text.
// Also: trimming, percent-decoding, hexadecimal digits, rounding to
// decimals, CSV fields and HTTP dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"

namespace base {

// b'...' form of a byte string: apostrophes unless the bytes hold an
// apostrophe and no double quote; \\, \t, \n, \r, the quote escaped;
// 20..7E as is; any other byte as \xNN. Empty: b''.
std::string bytes_literal(BytesView b);

// The "  first diff @ <i>: <b'...'> vs <b'...'>" line (without newline)
// for the first byte where `expected` and `actual` differ: each side's
// bytes from i - 30 (not below 0) up to i + 30, cut at its own end. Absent
// when neither differs from the other within the shorter length.
std::optional<std::string> first_diff_line(BytesView expected, BytesView actual);

// Quoted form of a text: between apostrophes, or double quotes when the
// text holds an apostrophe and no double quote; \\, the enclosing quote,
// \t, \n and \r escaped; every character that is not printable (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than the blank) as
// \xNN, \uNNNN or \UNNNNNNNN, the shortest that holds it; other
// characters, non-ASCII included, as they are. A byte that is not part of
// well-formed UTF-8 is the lone surrogate U+DC00+byte, shown as \udcNN.
std::string text_literal(std::string_view s);

// `s` with the ASCII letters A-Z lower-cased; every other byte as it is
// (names and protocol words, never the locale's idea of a letter).
std::string ascii_lower(std::string_view s);
// True when `a` and `b` are equal without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

// Text for an HTML page or attribute: & < > " ' as character references
// (&amp; &lt; &gt; &quot; &#x27;), everything else as it is.
std::string html_escape(std::string_view s);

// Text for an XML element: & < > as &amp; &lt; &gt;, a carriage return as
// &#13; (a reader would take a raw one for a line feed), everything else,
// quotes included, as it is.
std::string xml_escape(std::string_view s);

// A file name or other text for a printed line or report: well-formed
// UTF-8 as it is, each undecodable byte as \xNN.
std::string display_name(std::string_view s);
// A file name (or other name) for a one-line message: between apostrophes,
// as display_name shows it, with every control character (a line break
// among them) as \xNN too, so the name never breaks the line:
// '/var/log/x.log'.
std::string quoted_name(std::string_view s);

// Compares two texts code point by code point; an undecodable byte b
// counts as U+DC00+b. Negative, zero or positive like a three-way compare.
int compare_code_points(std::string_view a, std::string_view b);
inline bool code_point_less(std::string_view a, std::string_view b) { return compare_code_points(a, b) < 0; }

// ---- paths, by text alone (POSIX rules; the file system is not asked) ----

// Collapses repeated "/", "." steps and ".." steps that follow a name; keeps
// a leading "//" (exactly two) and ".." steps that climb above a relative
// start; "" becomes ".". "a//b/./c/.." -> "a/b", "/../x" -> "/x".
std::string normpath(std::string_view path);
// normpath of `path` joined to the current working directory when relative.
std::string abspath(std::string_view path);
// `path` relative to `start` (both made absolute first): "../b" for "/a/b"
// from "/a/c". Raises ValueError "no path specified" for an empty `path`.
std::string relpath(std::string_view path, std::string_view start = ".");

// Splits off the extension: from the last "." of the final component, unless
// only dots precede it there. "a.tar.gz" -> ("a.tar", ".gz"), ".gz" -> (".gz",
// ""), "x/..a" -> ("x/..a", "").
std::pair<std::string, std::string> splitext(std::string_view path);
// The extension alone (splitext's second part), "" when there is none.
std::string extension(std::string_view path);

// ---- integers from text, by the int() rules ----

// Reads a decimal integer: white space around it (ASCII blank, tab, line
// feed, vertical tab, form feed, carriage return, and the non-ASCII
// characters of the Unicode White_Space set), an optional sign, decimal
// digits of any script (category Nd), single "_" only between two digits,
// any length. Returns the canonical text: "-" for a negative value, then
// the digits without leading zeros ("0" for zero). Raises ValueError
// "not a whole number: " followed by the quoted form of
// `text` (cut to 200 characters).
std::string parse_int_text(std::string_view text);
// The same, as a 64-bit integer; a valid literal outside the 64-bit range
// raises OverflowError.
int64_t parse_int(std::string_view text);
// The same, with a valid literal outside [lo, hi] clamped to the nearer end.
int64_t parse_int_clamped(std::string_view text, int64_t lo, int64_t hi);
// parse_int, with nothing instead of an error for any text it refuses.
std::optional<int64_t> try_parse_int(std::string_view text);

// ---- real numbers from text ----

// The one reader of real-number texts: ASCII white space around it (blank,
// tab, line feed, vertical tab, form feed, carriage return), an optional
// sign, then digits with an optional "." and fraction (a digit on at least
// one side), and an optional exponent ("e" or "E", optional sign, digits);
// or "inf", "infinity", "nan" in any letter case. With `underscores`, a
// single "_" may also stand between two digits (the command line's float()
// form). Read in the "C" locale whatever the process locale; values out of
// range become infinity or (sub)zero. Absent for any other text
// (hexadecimal forms, "nan(...)", an empty text).
std::optional<double> try_parse_real(std::string_view text, bool underscores = false);

// Decimal with "," between groups of three digits: 1000 -> "1,000".
std::string group(int64_t n);
std::string group_u(uint64_t n);

// Left-aligned text filled with spaces to at least `width` ("12s", "<25s").
std::string pad_left_align(std::string_view s, size_t width);
// Right-aligned text filled on the left to at least `width` (">15s").
std::string pad_right_align(std::string_view s, size_t width);
// ">12," style: grouped integer right-aligned in at least `width`.
std::string grouped_field(int64_t n, size_t width);
// ".1f" / ".2f" style fixed-point text, correctly rounded; with `width`,
// right-aligned (">7.2f").
std::string fixed(double x, int digits, size_t width = 0);

// Shortest text that reads back as the same double, in the usual repr
// form: "1.0", "0.1", "1e-05", "1e+16", "inf", "nan".
std::string float_repr(double d);

// Lower-case hexadecimal of bytes.
std::string hex(BytesView b);

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
std::string_view http_date_now();
// The seconds since the epoch of an HTTP date in any of the three forms a
// recipient must take (IMF-fixdate, the obsolete RFC 850 form with a
// two-digit year, C's asctime form), or nothing for any other text or an
// impossible date.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace base
