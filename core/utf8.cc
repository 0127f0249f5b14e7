/*
 * Converts between UTF-8 bytes, code points and latin-1, and trims Unicode white space. The
 * reading side rests on sequence_at, which judges one sequence at a time; its callers differ in
 * what they do with a malformed one: report false, throw, substitute U+FFFD or carry the byte
 * through. The writing side rests on append_utf8. No state is kept between calls.
 */
#include "core/utf8.h"

#include <cstring>

#include "core/errors.h"
#include "core/text.h"

namespace base {

namespace {

// Length of the well-formed UTF-8 sequence at b[i], or 0 when the bytes at
// i do not start one. `*maximal` receives the length of the maximal
// malformed subpart (at least 1) when 0 is returned.
size_t sequence_at(BytesView b, size_t i, char32_t* cp, size_t* maximal) {
  // Plain char may be signed, and bytes from 0x80 up would then fail the range tests below.
  auto at = [&](size_t k) { return static_cast<unsigned char>(b[k]); };
  unsigned char c = at(i);
  *maximal = 1;
  if (c < 0x80) { *cp = c; return 1; }
  size_t need;
  // These bounds apply to the second byte only. Raising `lo` after E0 and F0 shuts out overlong
  // forms; lowering `hi` after ED shuts out surrogates, and after F4 anything above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  char32_t v = c & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= b.size()) { *maximal = k; return 0; }
    unsigned char d = at(i + k);
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    // The offending byte is not counted, so the caller looks at it afresh: in E2 82 41 the
    // malformed part is two bytes long and the "A" survives.
    if (d < l || d > h) { *maximal = k; return 0; }
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (d & 0x3F);
  }
  *cp = v;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(BytesView b) {
  size_t i = 0, m;
  char32_t cp;
  while (i < b.size()) {
    // Runs of ASCII, eight bytes at a time.
    if (b.size() - i >= 8) {
      uint64_t w;
      // Copying avoids an unaligned read. The mask tests the top bit of all eight bytes, so byte
      // order does not matter.
      std::memcpy(&w, b.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) { ++i; continue; }
    size_t n = sequence_at(b, i, &cp, &m);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::u32string decode_utf8_strict(BytesView b) {
  std::u32string out;
  // Each code point takes at least one byte, so this is enough room.
  out.reserve(b.size());
  size_t i = 0, m;
  char32_t cp;
  while (i < b.size()) {
    size_t n = sequence_at(b, i, &cp, &m);
    if (!n)
      throw UnicodeDecodeError("text that is not valid UTF-8 (byte 0x" + hex(b.substr(i, 1)) + " at position " +
                               std::to_string(i) + ")");
    out += cp;
    i += n;
  }
  return out;
}

std::string utf8_replace(BytesView b) {
  std::string out;
  // Only a starting size: a single bad byte becomes three bytes of output.
  out.reserve(b.size());
  size_t i = 0, m;
  char32_t cp;
  while (i < b.size()) {
    size_t n = sequence_at(b, i, &cp, &m);
    if (n) { out.append(b.substr(i, n)); i += n; }
    else { out += "\xEF\xBF\xBD"; i += m; }
  }
  return out;
}

char32_t next_code_point(BytesView s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { ++i; return c; }
  size_t m;
  char32_t cp;
  size_t n = sequence_at(s, i, &cp, &m);
  // Advances by one byte, not by the whole malformed part, so that each byte keeps its own code
  // point. `c` is at least 0x80 here, and valid sequences never decode to surrogates, so the two
  // cannot be confused.
  if (!n) { ++i; return kEscapedByteBase + c; }
  i += n;
  return cp;
}

void append_utf8_escaped(std::string& out, char32_t cp) {
  if (cp >= kEscapedByteBase + 0x80 && cp <= kEscapedByteBase + 0xFF) out += static_cast<char>(cp - kEscapedByteBase);
  else append_utf8(out, cp);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

Bytes to_latin1(std::string_view utf8_text) {
  std::u32string cps = decode_utf8_strict(utf8_text);
  Bytes out;
  out.reserve(cps.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    // Checked before the narrowing cast below, which would otherwise drop the high bits. The
    // position reported counts characters, not bytes.
    if (cps[i] > 0xFF)
      throw UnicodeEncodeError("'latin-1' codec can't encode character in position " + std::to_string(i) +
                               ": ordinal not in range(256)");
    out += static_cast<char>(cps[i]);
  }
  return out;
}

std::string latin1_to_utf8(BytesView b) {
  std::string out;
  out.reserve(b.size());
  // The unsigned loop variable keeps 0xE9 as U+00E9; a signed one could turn negative before
  // widening.
  for (unsigned char c : b) append_utf8(out, c);
  return out;
}

bool is_unicode_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string strip_unicode_space(const std::u32string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_unicode_space(s[a])) ++a;
  while (b > a && is_unicode_space(s[b - 1])) --b;
  // For text that is all white space `a` has reached `b`, which gives an empty string.
  return s.substr(a, b - a);
}

}  // namespace base
