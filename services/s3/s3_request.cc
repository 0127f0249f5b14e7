/*
 * Converts between raw request text and the values the services work with, using functions that
 * share no state. percent_decode and percent_decodes_to_utf8 split their input into the same ASCII
 * runs, so a change to one must be made in the other. query_map leaves names and values encoded,
 * so decoding comes after the split and an escaped "&" or "=" cannot break a piece apart.
 */
#include "services/s3/s3_request.h"

#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_s3 {
std::string percent_decode(std::string_view raw) {
  // Bytes above 0x7F arrived as latin-1 characters: they pass through as
  // their UTF-8 form; each run of ASCII is decoded and read as UTF-8 (an
  // escape never spans a byte above 0x7F, which is no hexadecimal digit).
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      base::append_utf8(out, c);
      ++i;
      continue;
    }
    size_t end = i;
    while (end < raw.size() && static_cast<unsigned char>(raw[end]) < 0x80) ++end;
    // The whole run is decoded before it is read as UTF-8, since one character may take several
    // escapes: "%C3%A9" is the single character U+00E9.
    out += base::utf8_replace(base::percent_decode(raw.substr(i, end - i)));
    i = end;
  }
  return out;
}

bool percent_decodes_to_utf8(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size()) {
    if (static_cast<unsigned char>(raw[i]) >= 0x80) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < raw.size() && static_cast<unsigned char>(raw[end]) < 0x80) ++end;
    if (!base::is_valid_utf8(base::percent_decode(raw.substr(i, end - i)))) return false;
    i = end;
  }
  return true;
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      base::append_hex_byte(out, c, /*upper=*/true);
    }
  }
  return out;
}

// For example, "a&&b=1=2" gives a with an empty value and b with "1=2".
std::map<std::string, std::string> query_map(std::string_view raw_query) {
  std::map<std::string, std::string> q;
  size_t at = 0;
  while (at <= raw_query.size()) {
    size_t amp = raw_query.find('&', at);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view piece = raw_query.substr(at, amp - at);
    at = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      q[std::string(piece)] = "";
    else
      q[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return q;
}

std::optional<int64_t> max_keys_value(std::string_view raw) {
  try {
    // "5000" becomes 1000 and "-5" becomes 0; only text that does not parse gives nothing.
    return base::parse_int_clamped(raw, 0, 1000);
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace kz9_s3
