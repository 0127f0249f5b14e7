#include "services/s3/s3_request.h"

#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_s3 {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

std::string percent_decode(std::string_view raw) {
  // Bytes above 0x7F arrived as latin-1 characters: they pass through as
  // their UTF-8 form; each run of ASCII is decoded and read as UTF-8.
  std::string out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out += base::utf8_replace(run);
    run.clear();
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      flush();
      base::append_utf8(out, c);
      continue;
    }
    if (c == '%' && i + 2 < raw.size() && is_hex(raw[i + 1]) && is_hex(raw[i + 2])) {
      run += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
      continue;
    }
    run += static_cast<char>(c);
  }
  flush();
  return out;
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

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
    return base::parse_int_clamped(raw, 0, 1000);
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace kz9_s3
