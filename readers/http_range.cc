#include "readers/http_range.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "core/errors.h"

namespace kz9_readers {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;
};

// Parses `url` with the client library's own parser; absent when it fails.
std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part, unsigned flags) {
    char* out = nullptr;
    std::string s;
    if (curl_url_get(h.get(), part, &out, flags) == CURLUE_OK && out) s = out;
    curl_free(out);
    return s;
  };
  UrlParts p{get(CURLUPART_SCHEME, 0), get(CURLUPART_HOST, 0), get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), ::tolower);
  std::transform(p.host.begin(), p.host.end(), p.host.begin(), ::tolower);
  return p;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ::tolower(x) == ::tolower(y); });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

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
  char errbuf[CURL_ERROR_SIZE] = {0};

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
      if (iequals(name, "Content-Range")) ex->content_range = trim(line.substr(colon + 1));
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

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string redact_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "<invalid URL>";
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(h.get(), part, nullptr, 0);
  char* out = nullptr;
  std::string s = "<invalid URL>";
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) == CURLUE_OK && out) s = out;
  curl_free(out);
  return s;
}

RangeBody fetch_range(const std::string& url, const HttpHeaders& headers, uint64_t start, uint64_t length,
                      const HttpOptions& options) {
  global_init();
  if (length == 0) throw base::ValueError("empty range request");
  const uint64_t end = length - 1 > UINT64_MAX - start ? UINT64_MAX : start + length - 1;
  const std::string shown = redact_url(url);
  std::optional<UrlParts> origin = parse_url(url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https"))
    throw base::OSError(shown + ": only http and https URLs are fetched");

  std::string current = url;
  bool same_origin = true;
  for (long hop = 0;; ++hop) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw base::OSError("HTTP client could not start");
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(list.get(), line.c_str());
      if (!l) throw base::OSError("HTTP client out of memory");
      (void)list.release();
      list.reset(l);
    };
    for (const auto& [name, value] : headers) {
      if (iequals(name, "Range")) continue;
      if (!same_origin && (iequals(name, "Authorization") || iequals(name, "Cookie"))) continue;
      add(name + ": " + value);
    }
    add("Range: bytes=" + std::to_string(start) + "-" + std::to_string(end));
    add("Accept-Encoding: identity");

    Exchange ex;
    ex.easy = easy.get();
    // Room for the span and one byte more, so an oversized body is seen;
    // a whole object (200) is cut at the span anyway.
    ex.limit = length < UINT64_MAX ? length + 1 : length;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.read_timeout);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex.errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.overflow)) {
      std::string why = ex.errbuf[0] ? ex.errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) throw base::TimeoutError(shown + ": timed out (" + why + ")");
      throw base::OSError(shown + ": " + why);
    }
    if (ex.status == 301 || ex.status == 302 || ex.status == 303 || ex.status == 307 || ex.status == 308) {
      char* loc = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
      if (!loc) throw base::OSError(shown + ": redirect without a location");
      if (hop + 1 > options.max_redirects) throw base::OSError(shown + ": too many redirects");
      std::string next = loc;
      std::optional<UrlParts> p = parse_url(next);
      if (!p || (p->scheme != "http" && p->scheme != "https"))
        throw base::OSError(shown + ": redirect to a URL that is not http or https refused");
      if (p->scheme != origin->scheme || p->host != origin->host || p->port != origin->port) same_origin = false;
      current = std::move(next);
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
