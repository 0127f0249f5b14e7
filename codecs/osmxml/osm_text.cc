/*
 * Decodes UTF-8 and classifies characters for white space trimming, word scanning and digit
 * reading. ASCII is decided by direct comparison; other characters are decoded by code_point_at
 * and looked up in Unicode data.
 */
#include "codecs/osmxml/osm_text.h"

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace osmxml_codec {

// `pos` must be in range and on a lead byte, since neither is checked. The lead byte alone selects
// the length: C3 A9 takes the two-byte branch and gives (3 << 6) | 29 hex, which is E9.
char32_t code_point_at(std::string_view s, size_t pos, size_t& len) {
  unsigned char b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  auto cont = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  if (b0 < 0xE0) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  }
  if (b0 < 0xF0) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  len = 4;
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

std::string_view lstrip_ws(std::string_view s) {
  size_t p = 0;
  while (p < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[p]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F)) {
      ++p;
      continue;
    }
    if (b < 0x80) break;
    size_t len;
    char32_t c = code_point_at(s, p, len);
    if (!base::is_unicode_space(c)) break;
    p += len;
  }
  return s.substr(p);
}

std::string_view rstrip_ws(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    unsigned char b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F)) {
        --end;
        continue;
      }
      break;
    }
    // Walk back over continuation bytes (10xxxxxx) to the lead byte, because code_point_at can
    // only decode from there.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t c = code_point_at(s, start, len);
    if (!base::is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

// Combining marks are not word characters, as their categories are missing from the list.
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

int decimal_digit_value(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
  // This is narrower than is_word_char: a superscript two is a word character there but has no
  // decimal value here.
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

}  // namespace osmxml_codec
