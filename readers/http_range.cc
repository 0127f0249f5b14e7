#include "readers/http_range.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/errors.h"
#include "core/http_client.h"
#include "core/text.h"
#include "core/text_util.h"

namespace kz9_readers {
namespace {


std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes A-B/T" with T a number or "*".
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto a = parse_u64(v.substr(0, dash));
  auto b = parse_u64(v.substr(dash + 1, slash - dash - 1));
  if (!a || !b || *b < *a) return std::nullopt;
  ContentRange cr{*a, *b, std::nullopt};
  std::string_view t = v.substr(slash + 1);
  if (t != "*") {
    cr.total = parse_u64(t);
    if (!cr.total || *cr.total <= *b) return std::nullopt;
  }
  return cr;
}

// One response: status, the headers we need, and a bounded body.
struct Exchange {
  CURL* easy = nullptr;
  long status = 0;
  std::string content_range, location;
  base::Bytes body;
  uint64_t limit = 0;    // the most body bytes kept
  bool overflow = false;  // the server sent more than `limit`

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {  // a new response head (after 1xx)
      ex->content_range.clear();
      ex->location.clear();
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      if (base::iequals(name, "Content-Range")) ex->content_range = base::trim_end(base::trim_start(line.substr(colon + 1), " \t"), " \t\r\n");
    }
    return size * n;
  }
  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    size_t len = size * n;
    size_t room = ex->limit - std::min<uint64_t>(ex->limit, ex->body.size());
    if (len > room) {
      ex->body.append(data, room);
      ex->overflow = true;
      return 0;  // stops the transfer
    }
    ex->body.append(data, len);
    return len;
  }
};

}  // namespace

std::string redact_url(const std::string& url) { return base::redact_url(url); }

RangeBody fetch_range(const std::string& url, const HttpHeaders& headers, uint64_t start, uint64_t length,
                      const HttpOptions& options) {
  if (length == 0) throw base::ValueError("empty range request");
  const uint64_t end = length - 1 > UINT64_MAX - start ? UINT64_MAX : start + length - 1;
  const std::string shown = redact_url(url);
  if (!base::is_http_url(url)) throw base::OSError(shown + ": only http and https URLs are fetched");
  base::HttpClientOptions client;
  client.connect_timeout = options.connect_timeout;
  client.read_timeout = options.read_timeout;
  client.max_redirects = options.max_redirects;

  std::string current = url;
  bool same_origin = true;
  for (long hop = 0;; ++hop) {
    base::HttpHandle easy(client);
    base::HttpHeaderList list;
    list.add_all(headers, same_origin, {"Range"});
    list.add("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
    list.add("Accept-Encoding", "identity");

    Exchange ex;
    ex.easy = easy.get();
    // Room for the span and one byte more, so an oversized body is seen;
    // a whole object (200) is cut at the span anyway.
    ex.limit = length < UINT64_MAX ? length + 1 : length;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.overflow)) {
      std::string why = easy.error_text(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) throw base::TimeoutError(shown + ": timed out (" + why + ")");
      throw base::OSError(shown + ": " + why);
    }
    if (base::is_redirect_status(ex.status)) {
      current = base::redirect_target(easy, url, shown, hop, options.max_redirects, same_origin);
      continue;
    }

    RangeBody out;
    out.received = ex.body.size();
    if (ex.status == 206) {
      std::optional<ContentRange> cr = parse_content_range(ex.content_range);
      if (!cr) throw base::KZ9Error(shown + ": partial response without a valid Content-Range");
      uint64_t want_last = cr->total ? std::min(end, *cr->total - 1) : end;
      if (cr->first != start || cr->last != want_last || (!cr->total && cr->last > end))
        throw base::KZ9Error(shown + ": Content-Range " + ex.content_range + " does not answer bytes=" +
                             std::to_string(start) + "-" + std::to_string(end));
      if (ex.overflow || ex.body.size() != cr->last - cr->first + 1)
        throw base::KZ9Error(shown + ": body of " + std::to_string(ex.body.size()) + (ex.overflow ? "+" : "") +
                             " bytes for a range of " + std::to_string(cr->last - cr->first + 1));
      out.total = cr->total;
      out.body = std::move(ex.body);
      return out;
    }
    if (ex.status == 200) {
      if (start != 0)
        throw base::KZ9Error(shown + ": server ignored the Range request (status 200 for bytes=" +
                             std::to_string(start) + "-" + std::to_string(end) + ")");
      // The whole object: complete unless cut at the span.
      if (!ex.overflow) out.total = ex.body.size();
      if (ex.body.size() > length) ex.body.resize(length);
      out.body = std::move(ex.body);
      return out;
    }
    throw base::OSError(shown + ": HTTP status " + std::to_string(ex.status));
  }
}

}  // namespace kz9_readers
