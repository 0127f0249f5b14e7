#include "services/s3/s3_request.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/s3/s3_wire.h"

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

std::optional<int64_t> select_limit(const base::Json& limit) {
  if (limit.is_boolean()) return limit.get<bool>() ? 1 : 0;
  if (limit.is_number_integer()) {
    if (limit.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(limit.get<uint64_t>(), INT64_MAX));
    return limit.get<int64_t>();
  }
  if (limit.is_number_float()) {
    double d = limit.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (limit.is_string()) {
    const std::string text = limit.get<std::string>();
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    std::string_view digits = t;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return base::parse_int_clamped(t, INT64_MIN, INT64_MAX);
  }
  return std::nullopt;
}

std::optional<int64_t> max_keys_value(std::string_view raw) {
  try {
    return base::parse_int_clamped(raw, 0, 1000);
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
}

kz9_http::Limits s3_limits() {
  kz9_http::Limits l;
  l.max_head_bytes = 16 * 1024;
  l.max_headers = 100;
  l.head_time = std::chrono::seconds(10);
  l.body_stall = std::chrono::seconds(30);
  l.idle_time = std::chrono::seconds(60);
  l.chunked_bodies = false;
  l.overlong_length_413 = true;
  return l;
}

std::pair<std::string, std::string> s3_refusal(int status, std::string_view reason,
                                               std::string_view too_large_message) {
  std::string_view code = "BadRequest";
  std::string message(reason);
  switch (status) {
    case 400:
      if (reason == "Bad Content-Length") {
        code = "InvalidArgument";
        message = "content-length";
      }
      break;
    case 408: code = "RequestTimeout"; break;
    case 411: code = "MissingContentLength"; break;
    case 413:
      code = "EntityTooLarge";
      message = std::string(too_large_message);
      break;
    case 431: code = "RequestHeaderSectionTooLarge"; break;
    case 501: code = "NotImplemented"; break;
    case 503: code = "SlowDown"; break;
    case 505: code = "HttpVersionNotSupported"; break;
    default: break;
  }
  return {"application/xml", _xml_error(code, message)};
}

std::string continuation_key(std::string_view token) {
  if (token.size() % 2) throw base::ValueError("odd token");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw base::ValueError("bad token");
  };
  std::string out;
  for (size_t i = 0; i < token.size(); i += 2) out += static_cast<char>(nib(token[i]) * 16 + nib(token[i + 1]));
  return out;
}

std::string listing_time_of(int64_t secs) {
  time_t tt = static_cast<time_t>(secs);
  tm g{};
  ::gmtime_r(&tt, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
                g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

bool is_empty_value(const base::Json& j) {
  if (j.is_null()) return true;
  if (j.is_boolean()) return !j.get<bool>();
  if (j.is_number()) return j.get<double>() == 0;
  if (j.is_string()) return j.get<std::string>().empty();
  if (j.is_array() || j.is_object()) return j.empty();
  return false;
}

}  // namespace kz9_s3
