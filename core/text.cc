/*
 * Converts bytes, text, numbers, paths, CSV cells and HTTP dates to and from fixed text forms. The
 * literal and name functions walk their input with next_code_point and either copy the source
 * bytes just passed or append an escape. Integer reading has two stages: parse_int_text validates
 * and reduces the text to a canonical form, and clamp_canonical relies on that form to reach 64
 * bits. relpath compares paths after abspath and normpath have put both in the same shape. State
 * kept between calls is limited to the locale handle in try_parse_real and the per-thread cache in
 * http_date_now.
 */
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/errors.h"
#include "core/utf8.h"

namespace base {

namespace {

// Double quotes are chosen when they spare escaping: it's becomes "it's". With both kinds of quote
// present the apostrophe wins, and the callers then escape the apostrophes inside.
char pick_quote(bool has_apos, bool has_dquote) {
  return (has_apos && !has_dquote) ? '"' : '\'';
}

void append_hex_escape(std::string& out, unsigned v) {
  out += "\\x";
  append_hex_byte(out, static_cast<unsigned char>(v));
}

}  // namespace

std::string bytes_literal(BytesView b) {
  bool has_apos = b.find('\'') != BytesView::npos;
  bool has_dq = b.find('"') != BytesView::npos;
  char q = pick_quote(has_apos, has_dq);
  std::string out = "b";
  out += q;
  for (unsigned char c : b) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c >= 0x20 && c <= 0x7E) out += static_cast<char>(c);
    else append_hex_escape(out, c);
  }
  out += q;
  return out;
}

std::optional<std::string> first_diff_line(BytesView expected, BytesView actual) {
  const size_t n = std::min(expected.size(), actual.size());
  const auto hit = std::mismatch(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(n), actual.begin());
  // Equal over the shorter length means no line, even when the lengths differ: "abc" against
  // "abcd" gives nothing, so a caller that cares must compare sizes too.
  if (hit.first == expected.begin() + static_cast<ptrdiff_t>(n)) return std::nullopt;
  const size_t i = static_cast<size_t>(hit.first - expected.begin());
  // The test comes before the subtraction because size_t would wrap below zero. For i = 45 the
  // window is 15 up to 75, with the differing byte at offset 30 in it.
  const size_t lo = i > 30 ? i - 30 : 0;
  const size_t hi = i + 30;
  // lo is at most i, and i lies inside both inputs, so substr cannot throw and the length cannot
  // wrap.
  auto window = [&](BytesView b) { return b.substr(lo, std::min(hi, b.size()) - lo); };
  return "  first diff @ " + std::to_string(i) + ": " + bytes_literal(window(expected)) + " vs " +
         bytes_literal(window(actual));
}

namespace {

bool printable(char32_t cp) {
  // The ASCII blank is accepted here. Further down its category, U_SPACE_SEPARATOR, is refused, so
  // a no-break space U+00A0 comes out as \xa0.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (u_charType(static_cast<UChar32>(cp))) {
    // Refusing U_SURROGATE is what makes an undecodable byte, decoded as a lone surrogate, appear
    // as an escape instead of being copied raw.
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_escape(std::string& out, char32_t cp) {
  int n;
  if (cp < 0x100) { out += "\\x"; n = 2; }
  else if (cp < 0x10000) { out += "\\u"; n = 4; }
  else { out += "\\U"; n = 8; }
  for (int k = n - 1; k >= 0; --k) out += hex_digit(static_cast<unsigned>(cp >> (4 * k)));
}

}  // namespace

std::string text_literal(std::string_view s) {
  bool has_apos = s.find('\'') != std::string_view::npos;
  bool has_dq = s.find('"') != std::string_view::npos;
  char q = pick_quote(has_apos, has_dq);
  std::string out(1, q);
  out.reserve(s.size() + 2);
  size_t i = 0;
  while (i < s.size()) {
    // next_code_point moves i past the character, so [start, i) is its source bytes, and a
    // printable character is copied without being encoded again.
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (cp == '\\') out += "\\\\";
    else if (cp == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
    else if (cp == '\t') out += "\\t";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (printable(cp)) out.append(s.substr(start, i - start));
    else append_code_escape(out, cp);
  }
  out += q;
  return out;
}

namespace {

// Selects the treatment of quotes and carriage returns; the other replacements are the same for
// both targets.
enum class Markup { kHtml, kXml };

std::string escape_markup(std::string_view s, Markup to) {
  const bool html = to == Markup::kHtml;
  std::string out;
  out.reserve(s.size());
  // Working byte by byte cannot split a character, since the bytes of a multi-byte UTF-8 sequence
  // are all 80 or above. Input is read once and output is not rescanned, so the "&" of a new
  // reference is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (html) out += "&quot;";
        else out += c;
        break;
      case '\'':
        if (html) out += "&#x27;";
        else out += c;
        break;
      case '\r':
        if (html) out += c;
        else out += "&#13;";
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view s) { return escape_markup(s, Markup::kHtml); }

std::string xml_escape(std::string_view s) { return escape_markup(s, Markup::kXml); }

std::string display_name(std::string_view s) {
  // Well-formed text takes this shortcut; the loop below is for text with at least one bad byte.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    // Besides the value range, the decoder must have consumed exactly one byte, so the escape
    // stands for one raw byte of the input. Everything else is copied from the source.
    if (cp >= kEscapedByteBase + 0x80 && cp <= kEscapedByteBase + 0xFF && i == start + 1)
      append_hex_escape(out, cp - kEscapedByteBase);
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::string quoted_name(std::string_view s) {
  // display_name runs first and leaves stray bytes as plain ASCII escapes. The loop below then
  // handles the bytes under 20 and 7F, which are valid UTF-8 and so came through unchanged.
  const std::string shown = display_name(s);
  std::string out = "'";
  out.reserve(shown.size() + 2);
  for (char c : shown) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) append_hex_escape(out, u);
    else out += c;
  }
  return out + "'";
}

int compare_code_points(std::string_view a, std::string_view b) {
  // Skip the common bytes, then step back to the last ASCII byte before the
  // first difference: ASCII bytes start a code point in both texts.
  size_t n = std::min(a.size(), b.size()), k = 0;
  while (k < n && a[k] == b[k]) ++k;
  while (k > 0 && static_cast<unsigned char>(a[k - 1]) >= 0x80) --k;
  // Both positions start at the same offset because the skipped prefix is identical. Decoding is
  // needed because byte order differs for stray bytes: FF counts as U+DCFF and sorts before
  // U+10000, although FF is above that character's first byte F0.
  size_t i = k, j = k;
  while (i < a.size() && j < b.size()) {
    char32_t x = next_code_point(a, i), y = next_code_point(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  // Here one text has run out with no difference found, so the one with code points left is the
  // greater.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// ---- paths ----

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  size_t initial = 0;
  // Exactly two leading slashes stay two, while three or more shrink to one: "//x" is kept and
  // "///x" becomes "/x".
  if (path[0] == '/') initial = (path.size() >= 2 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) ? 2 : 1;
  std::vector<std::string_view> comps;
  size_t p = 0;
  // The bound includes path.size(), where substr is still legal and yields an empty component that
  // is skipped. After the last component p becomes size + 1 and the loop ends.
  while (p <= path.size()) {
    size_t slash = path.find('/', p);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view comp = path.substr(p, slash - p);
    p = slash + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept when a relative path has nothing left to remove or when the previous kept
    // step is also "..". Otherwise it removes the last name, or vanishes at the root.
    // "../a/../../b" goes through [..], [.., a], [..], [.., ..] and ends as "../../b".
    if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
      comps.push_back(comp);
    else if (!comps.empty())
      comps.pop_back();
  }
  std::string out(initial, '/');
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out += '/';
    out += comps[k];
  }
  // A relative path can cancel out completely, as "a/.." does, and must still name a directory.
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return normpath(path);
  // This is the one step that asks the system, and current_path throws when the directory cannot
  // be read. An empty path yields the working directory itself.
  std::string cwd = std::filesystem::current_path().string();
  // Without the check a working directory of "/" would give "//x", and normpath keeps a double
  // leading slash.
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  cwd += path;
  return normpath(cwd);
}

namespace {
// The parts are views into p, so the caller's string must outlive them; passing a temporary would
// leave them dangling.
std::vector<std::string_view> path_parts(const std::string& p) {
  std::vector<std::string_view> out;
  std::string_view s = p;
  size_t k = 0;
  while (k <= s.size()) {
    size_t slash = s.find('/', k);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > k) out.push_back(s.substr(k, slash - k));
    k = slash + 1;
  }
  return out;
}
}  // namespace

std::string relpath(std::string_view path, std::string_view start) {
  // Must come before abspath, which would quietly turn an empty path into the working directory.
  if (path.empty()) throw ValueError("no path specified");
  // Kept in a named local, like abs_path, because the parts compared below point into it.
  std::string abs_start = abspath(start.empty() ? std::string_view(".") : start);
  std::string abs_path = abspath(path);
  auto s = path_parts(abs_start), t = path_parts(abs_path);
  size_t common = 0;
  while (common < s.size() && common < t.size() && s[common] == t[common]) ++common;
  std::string out;
  // One ".." for each step of start beyond the shared prefix, then the rest of the target:
  // "/a/x/y" from "/a/b/c" shares one step and gives "../../x/y".
  for (size_t k = common; k < s.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

std::pair<std::string, std::string> splitext(std::string_view path) {
  size_t sep = path.rfind('/');
  size_t dot = path.rfind('.');
  size_t name = sep == std::string_view::npos ? 0 : sep + 1;
  // A dot before the last slash belongs to a directory, so "d.x/file" has no extension.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    // Some character other than a dot must precede the last dot within the name. "..a" therefore
    // stays whole, while "a." splits into "a" and ".".
    for (size_t k = name; k < dot; ++k)
      if (path[k] != '.') return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
  }
  return {std::string(path), std::string()};
}

std::string extension(std::string_view path) { return splitext(path).second; }

// ---- integers ----

namespace {

ValueError bad_int(std::string_view text) {
  std::string shown = text_literal(text);
  // The quoted form is cut to its first 200 characters.
  size_t chars = 0, k = 0;
  // Counting code points leaves k on a character boundary, so the resize cannot cut a UTF-8
  // sequence. The opening quote counts towards the 200, and a long text loses its closing quote.
  while (k < shown.size() && chars < 200) {
    next_code_point(shown, k);
    ++chars;
  }
  shown.resize(k);
  return ValueError("not a whole number: " + shown);
}

}  // namespace

std::string parse_int_text(std::string_view text) {
  // Decoded up front because blanks and digits may take several bytes, and trimming from the end
  // needs whole characters.
  std::u32string cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) cps += next_code_point(text, i);
  size_t b = 0, e = cps.size();
  // White space: the ASCII blank, tab, line feed, vertical tab, form feed
  // and carriage return, and the non-ASCII White_Space characters (not the
  // ASCII separators 1C..1F).
  auto space = [](char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x80 && is_unicode_space(c)); };
  while (b < e && space(cps[b])) ++b;
  while (e > b && space(cps[e - 1])) --e;
  std::string out;
  if (b < e && (cps[b] == '+' || cps[b] == '-')) {
    if (cps[b] == '-') out += '-';
    ++b;
  }
  // While out is still this long, no significant digit has been written; that is how leading zeros
  // are recognised, with or without a sign. "-007_0" skips two zeros and gives "-70".
  size_t sign_len = out.size();
  bool prev_digit = false;
  for (size_t k = b; k < e; ++k) {
    char32_t c = cps[k];
    if (c == '_') {
      // prev_digit starts false and is cleared by each "_", so "_1", "-_1" and "1__2" all fail
      // here.
      if (!prev_digit) throw bad_int(text);
      prev_digit = false;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = static_cast<int>(c - '0');
    else if (c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) v = u_charDigitValue(static_cast<UChar32>(c));
    else throw bad_int(text);
    // Set before the leading-zero skip, so that "0" and "0_0" count as having digits.
    prev_digit = true;
    if (v == 0 && out.size() == sign_len) continue;  // leading zero
    out += static_cast<char>('0' + v);
  }
  if (!prev_digit) throw bad_int(text);  // no digits, or a trailing "_"
  // Only zeros were read; returning the bare "0" also drops the sign of "-0".
  if (out.size() == sign_len) return "0";
  return out;
}

namespace {
// Clamps the canonical text of an integer into [lo, hi]; `clamped` tells
// whether it was outside.
int64_t clamp_canonical(const std::string& t, int64_t lo, int64_t hi, bool* clamped) {
  // Needs the output of parse_int_text: never empty, and without leading zeros, so that the length
  // test below is a true measure of size.
  bool neg = t[0] == '-';
  std::string_view digits = std::string_view(t).substr(neg ? 1 : 0);
  unsigned __int128 mag = 0;
  // More than 20 digits is certainly beyond 64 bits, and up to 20 digits cannot overflow the
  // 128-bit sum.
  bool huge = digits.size() > 20;
  if (!huge)
    for (char c : digits) mag = mag * 10 + static_cast<unsigned>(c - '0');
  *clamped = true;
  if (neg) {
    // The negative side reaches one further than the positive: INT64_MIN has the magnitude
    // INT64_MAX + 1, which must pass.
    if (huge || mag > static_cast<unsigned __int128>(INT64_MAX) + 1) return lo;
    // Negated in 128 bits, where the magnitude of INT64_MIN still fits.
    __int128 v = -static_cast<__int128>(mag);
    if (v < lo) return lo;
    if (v > hi) return hi;
    *clamped = false;
    return static_cast<int64_t>(v);
  }
  if (huge || mag > static_cast<unsigned __int128>(INT64_MAX)) return hi;
  __int128 v = static_cast<__int128>(mag);
  if (v > hi) return hi;
  if (v < lo) return lo;
  *clamped = false;
  return static_cast<int64_t>(v);
}
}  // namespace

int64_t parse_int(std::string_view text) {
  bool clamped;
  // With the full 64-bit range as limits, being clamped means overflow, and the clamped value is
  // discarded.
  int64_t v = clamp_canonical(parse_int_text(text), INT64_MIN, INT64_MAX, &clamped);
  if (clamped) throw OverflowError("number out of the 64-bit range: " + std::string(trim(text)));
  return v;
}

// Malformed text still raises ValueError; only the range is forgiven. lo must not exceed hi, which
// is not checked: for [0, 10], "-5" gives 0 and "99" gives 10.
int64_t parse_int_clamped(std::string_view text, int64_t lo, int64_t hi) {
  bool clamped;
  return clamp_canonical(parse_int_text(text), lo, hi, &clamped);
}

std::optional<int64_t> try_parse_int(std::string_view text) {
  try {
    return parse_int(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<double> try_parse_real(std::string_view text, bool underscores) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  const std::string_view s = text.substr(b, e - b);
  size_t i = 0;
  std::string clean;  // the number in the one form strtod_l reads
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  // The whole remainder is compared, so "nan(1)" is not taken for "nan"; it falls through to the
  // digit reader, which finds no number.
  std::string word(s.substr(i));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "inf" || word == "infinity" || word == "nan") {
    const double v = word == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    // clean holds at most the sign at this point.
    return clean == "-" ? -v : v;
  }
  // Shared with the lambda below, which advances i and clears ok on a misplaced "_"; ok must be
  // tested after the runs are read.
  bool ok = true;
  // A run of ASCII digits, with single "_" between two digits when allowed.
  auto digits = [&] {
    std::string out;
    while (i < s.size()) {
      const char c = s[i];
      if (c >= '0' && c <= '9') {
        out += c;
      } else if (c == '_' && underscores) {
        // out belongs to the current run, so a "_" needs a digit before it in that same run and
        // another directly after it; "1__0" fails at the first one.
        if (out.empty() || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') ok = false;
      } else {
        break;
      }
      ++i;
    }
    return out;
  };
  const std::string whole = digits();
  std::string frac;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i < s.size() && s[i] == '_') return std::nullopt;
    frac = digits();
  }
  if (!ok || (whole.empty() && frac.empty())) return std::nullopt;
  // An absent side is filled with "0". With underscores allowed, "+1_0.e3" is rebuilt as "+10.0e3"
  // and reads as 10000.
  clean += (whole.empty() ? "0" : whole) + "." + (frac.empty() ? "0" : frac);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (i < s.size() && s[i] == '_') return std::nullopt;
    const std::string exp = digits();
    if (!ok || exp.empty()) return std::nullopt;
    clean += exp;
  }
  // Leftover text refuses the whole input: "0x10" stops at the "x" after reading "0".
  if (i != s.size()) return std::nullopt;
  // Created once, on first use, and kept for the life of the process. It fixes "." as the decimal
  // point, matching the text built above.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(clean.c_str(), nullptr, c_locale);
}

std::string group_u(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // Length of the first, possibly short, group: "1234567" has lead 1 and takes commas before
  // indexes 1 and 4.
  int lead = static_cast<int>(digits.size() % 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // The subtraction has to be signed. For "12345", i = 1 and lead = 2 give -1, which is not a
    // multiple of 3; as a 64-bit unsigned value it would be one and add a comma. Testing i first
    // avoids a leading comma when lead is 0.
    if (i && (static_cast<int>(i) - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string group(int64_t n) {
  // Negating INT64_MIN directly would overflow. Adding 1 first gives 9223372036854775807, and the
  // last 1 is added back as unsigned.
  if (n < 0) return "-" + group_u(static_cast<uint64_t>(-(n + 1)) + 1);
  return group_u(static_cast<uint64_t>(n));
}

// Width counts bytes, not characters, so non-ASCII text gets fewer blanks; longer text is not cut.
// The same holds for pad_right_align.
std::string pad_left_align(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string pad_right_align(std::string_view s, size_t width) {
  std::string out;
  if (s.size() < width) out.assign(width - s.size(), ' ');
  out += s;
  return out;
}

std::string grouped_field(int64_t n, size_t width) { return pad_right_align(group(n), width); }

std::string fixed(double x, int digits, size_t width) {
  // The largest double has 309 digits before the point, so with sign, point and terminator 200
  // decimals still fit; snprintf cuts anything longer.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return pad_right_align(buf, width);
}

// The two conversions follow the same process locale, so the decimal point that fixed writes is
// the one strtod expects.
double round_decimals(double x, int digits) {
  // printf rounds the exact binary value (halves to even); fixed() holds
  // every digit of the largest double, so nothing is cut before reading.
  return std::strtod(fixed(x, digits).c_str(), nullptr);
}

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Negative zero equals 0, so its sign has to be read from the sign bit.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back as d. It writes
  // no terminator, hence the use of res.ptr as the end.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]D[.DDD]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  // The bare digits, with the value being D.DDD times ten to exp; the branches below just place
  // the point.
  std::string digs;
  for (char c : mant)
    if (c != '.') digs += c;
  std::string out;
  if (exp >= -5 + 1 && exp < 16) {  // -4 <= exp < 16: positional
    if (exp < 0) {
      // 0.00123 arrives as 1.23e-03: two zeros after the point, then 123.
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digs;
    } else if (static_cast<size_t>(exp) + 1 >= digs.size()) {
      // 1500 arrives as 1.5e+03: digits 15, then 3 + 1 - 2 = 2 zeros, giving "1500.0".
      out = digs + std::string(static_cast<size_t>(exp) + 1 - digs.size(), '0') + ".0";
    } else {
      // 12.34 has digits 1234 and exp 1, so two digits go before the point.
      out = digs.substr(0, static_cast<size_t>(exp) + 1) + "." + digs.substr(static_cast<size_t>(exp) + 1);
    }
  } else {
    out = digs.substr(0, 1);
    if (digs.size() > 1) out += "." + digs.substr(1);
    char e[16];
    // The exponent has a sign and at least two digits, as in "1.5e-07" and "1e+16".
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
  }
  return neg ? "-" + out : out;
}

std::string hex(BytesView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) append_hex_byte(out, c);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Besides being a quick refusal, this keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_start(std::string_view s, std::string_view chars) {
  const size_t a = s.find_first_not_of(chars);
  // When everything is trimmed the result is a default view that does not point into s, so callers
  // must not compute offsets from its data().
  return a == std::string_view::npos ? std::string_view() : s.substr(a);
}

std::string_view trim_end(std::string_view s, std::string_view chars) {
  const size_t b = s.find_last_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(0, b + 1);
}

std::string_view trim(std::string_view s, std::string_view chars) { return trim_end(trim_start(s, chars), chars); }

std::string percent_decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // The decoded byte is not examined again: "%2541" becomes "%41", and "%2B" stays a plus even
      // when plus_is_blank is set.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_quoted_field(std::string_view cell) {
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return false;
  const std::string_view inner = cell.substr(1, cell.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') continue;
    // A quote must be paired within inner, so the closing quote cannot serve as its partner: a
    // cell of three quotes is refused, while two quotes are a valid empty field.
    if (i + 1 >= inner.size() || inner[i + 1] != '"') return false;
    ++i;
  }
  return true;
}

void append_csv_field(std::string& out, std::string_view cell, std::string_view separator) {
  const bool plain = cell.find_first_of("\"\r\n") == std::string_view::npos &&
                     (separator.empty() || cell.find(separator) == std::string_view::npos);
  // A cell whose text already has the complete quoted form is not wrapped a second time. By
  // contrast a"b needs quoting and becomes "a""b".
  if (plain || is_quoted_field(cell)) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string csv_unquote(std::string_view cell) {
  // Looser than is_quoted_field: inner quotes are not checked, so "a"b" yields a"b with its single
  // quote kept.
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return std::string(cell);
  const std::string_view inner = cell.substr(1, cell.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

std::string http_date(int64_t seconds) {
  // Fixed English names, indexed by tm_wday and tm_mon, keep the text independent of the process
  // locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t tt = static_cast<time_t>(seconds);
  tm t{};
  ::gmtime_r(&tt, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() > 64) return std::nullopt;
  const std::string s(text);
  // Each size is the scan width in the formats below plus a terminator; change them together.
  char wday[16] = {}, mon[4] = {};
  // used is written by %n once the entire format has matched. sscanf does not count it as a field,
  // so 7 fields alone would also accept a missing "GMT".
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = -1;
  // Comparing used with the full size also refuses trailing text.
  const auto whole = [&](int fields, int want) { return fields == want && used == static_cast<int>(s.size()); };
  // The branch is empty because the scan in the condition has already filled the fields. Later
  // attempts reset used, so that an earlier match cannot pass for theirs.
  if (whole(std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hour,
                        &minute, &second, &used),
            7)) {
  } else if (used = -1; whole(std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day,
                                          mon, &year, &hour, &minute, &second, &used),
                              7)) {
    // A two-digit year that would lie more than 50 years ahead is in the past.
    tm now{};
    const time_t t = ::time(nullptr);
    ::gmtime_r(&t, &now);
    const int this_year = now.tm_year + 1900;
    // In 2024, "94" first becomes 2094, which is beyond 2074, and so ends as 1994; "30" stays
    // 2030.
    year += this_year / 100 * 100;
    if (year > this_year + 50) year -= 100;
  } else if (used = -1; whole(std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day,
                                          &hour, &minute, &second, &year, &used),
                              7)) {
  } else {
    return std::nullopt;
  }
  // Stays -1 for an unknown month name; the match is case-sensitive. The weekday is read but not
  // compared with the date.
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == kMonths[i]) month = i;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month < 0 must be tested first, because it guards the index into kDays. The table allows 29
  // days in February and the leap test narrows that. Second 60 is let through for leap seconds.
  if (month < 0 || day < 1 || day > kDays[month] || (month == 1 && day == 29 && !leap) || hour > 23 ||
      minute > 59 || second > 60 || year < 1)
    return std::nullopt;
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return static_cast<int64_t>(::timegm(&t));
}

std::string_view http_date_now() {
  // Plain per-thread storage, with nothing on the heap: a server's
  // connection threads come and go, and a thread-local string would leave
  // an allocation (and a destructor to run) behind each of them.
  thread_local time_t last = 0;
  thread_local char text[40];
  thread_local size_t length = 0;
  const time_t now = ::time(nullptr);
  // The length test forces formatting on a thread's first call, even if the clock reads 0.
  if (now != last || length == 0) {
    const std::string formatted = http_date(now);
    length = std::min(formatted.size(), sizeof text);
    std::memcpy(text, formatted.data(), length);
    last = now;
  }
  // The view points into this thread's buffer, which has no terminator. A later call on the same
  // thread may overwrite it and the thread's end releases it, so copy the text to keep it.
  return {text, length};
}

}  // namespace base
