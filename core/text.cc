#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/utf8.h"

namespace base {

namespace {

char pick_quote(bool has_apos, bool has_dquote) {
  return (has_apos && !has_dquote) ? '"' : '\'';
}

void append_hex_escape(std::string& out, unsigned v) {
  static const char* digits = "0123456789abcdef";
  out += "\\x";
  out += digits[(v >> 4) & 0xF];
  out += digits[v & 0xF];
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

std::string text_literal(std::string_view s) {
  bool has_apos = s.find('\'') != std::string_view::npos;
  bool has_dq = s.find('"') != std::string_view::npos;
  char q = pick_quote(has_apos, has_dq);
  std::string out(1, q);
  // Walk code points; malformed bytes are shown as \xNN.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\\') out += "\\\\";
      else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7F) append_hex_escape(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    if (len == 1 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
      append_hex_escape(out, c);
      ++i;
      continue;
    }
    char32_t cp = decode_utf8_strict(s.substr(i, len))[0];
    if (cp >= 0x80 && cp <= 0xA0) append_hex_escape(out, cp);
    else out.append(s.substr(i, len));
    i += len;
  }
  out += q;
  return out;
}

std::string group_u(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  int lead = static_cast<int>(digits.size() % 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (static_cast<int>(i) - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string group(int64_t n) {
  if (n < 0) return "-" + group_u(static_cast<uint64_t>(-(n + 1)) + 1);
  return group_u(static_cast<uint64_t>(n));
}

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
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return pad_right_align(buf, width);
}

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]D[.DDD]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digs;
  for (char c : mant)
    if (c != '.') digs += c;
  std::string out;
  if (exp >= -5 + 1 && exp < 16) {  // -4 <= exp < 16: positional
    if (exp < 0) {
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digs;
    } else if (static_cast<size_t>(exp) + 1 >= digs.size()) {
      out = digs + std::string(static_cast<size_t>(exp) + 1 - digs.size(), '0') + ".0";
    } else {
      out = digs.substr(0, static_cast<size_t>(exp) + 1) + "." + digs.substr(static_cast<size_t>(exp) + 1);
    }
  } else {
    out = digs.substr(0, 1);
    if (digs.size() > 1) out += "." + digs.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
  }
  return neg ? "-" + out : out;
}

std::string hex(BytesView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

}  // namespace base
