/*
 * Turns the backslash escapes in a delimiter into the bytes they stand for. One left-to-right pass
 * copies plain bytes and, at a backslash, picks a case by the next byte; numeric and named escapes
 * share a writer that chooses between one raw byte and UTF-8. Malformed escapes throw from a
 * common helper that quotes the offending text, so no partial result is returned.
 */
#include "cli/delim.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/errors.h"
#include "core/utf8.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

// The escape from byte `start` to byte `end` of `s` cannot be read.
[[noreturn]] void bad(const std::string& s, size_t start, size_t end, const std::string& why) {
  // `end` is inclusive, hence the + 1: for \x4g, start 0 and end 3 quote all four bytes.
  throw base::UnicodeDecodeError("argument --delim: " + why + ": " +
                                 base::quoted_name(s.substr(start, end + 1 - start)));
}

// A character code: bytes below 256 stay single bytes (latin-1 text, as
// the codecs read it), larger codes become UTF-8.
void put(std::string& out, char32_t cp) {
  if (cp < 0x100) {
    out.push_back(static_cast<char>(cp));
  } else {
    base::append_utf8(out, cp);
  }
}

char32_t char_from_name(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
  if (U_SUCCESS(status) && c >= 0) return static_cast<char32_t>(c);
  // ICU calls return at once when handed a failing status, so it is cleared before the alias
  // lookup.
  status = U_ZERO_ERROR;
  c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
  if (U_SUCCESS(status) && c >= 0) return static_cast<char32_t>(c);
  // Lies above 10FFFF, the last code point, so it cannot be mistaken for a found character.
  return 0xFFFFFFFF;
}

}  // namespace

std::string resolve_delim_escapes(const std::string& s) {
  std::string out;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Bytes of a multi-byte UTF-8 character are all 80 hex or above, so none can match a
    // backslash.
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    const size_t start = i;
    if (i + 1 >= n) bad(s, start, start, "a backslash ends the text");
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\n': break;
      case 'x': case 'u': case 'U': {
        const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint64_t v = 0;
        for (int k = 0; k < digits; ++k) {
          int h = i < n ? base::hex_value(s[i]) : -1;
          if (h < 0)
            bad(s, start, std::min(i, n - 1),
                "\\" + std::string(1, e) + " needs " + std::to_string(digits) + " hexadecimal digits");
          v = v * 16 + static_cast<uint64_t>(h);
          ++i;
        }
        if (v > 0x10FFFF) bad(s, start, i - 1, "no such Unicode character");
        put(out, static_cast<char32_t>(v));
        break;
      }
      case 'N': {
        size_t close = i < n && s[i] == '{' ? s.find('}', i) : std::string::npos;
        if (close == std::string::npos || close == i + 1)
          bad(s, start, std::min(i, n - 1), "\\N needs a character name in braces");
        char32_t c = char_from_name(s.substr(i + 1, close - i - 1));
        if (c == 0xFFFFFFFF) bad(s, start, close, "no Unicode character has this name");
        put(out, c);
        i = close + 1;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = static_cast<uint32_t>(e - '0');
          // At most three octal digits count: \1012 gives 1, 8, then 65, so 'A', and the 2 stays
          // plain text.
          for (int k = 0; k < 2 && i < n && s[i] >= '0' && s[i] <= '7'; ++k) v = v * 8 + static_cast<uint32_t>(s[i++] - '0');
          put(out, v);
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
        break;
    }
  }
  return out;
}

}  // namespace kz9_cli
