#include "core/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/text.h"

// Redirects that the library follows keep Authorization and Cookie headers
// to the first origin only from this version on.
static_assert(LIBCURL_VERSION_NUM >= 0x075300, "libcurl 7.83 or newer is required");

namespace base {
namespace {



using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `url` parsed by the client library (any scheme); null when it fails.
UrlPtr parse(const std::string& url) {
  http_client_init();
  UrlPtr h(curl_url(), curl_url_cleanup);
  if (h && curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) h.reset();
  return h;
}

std::optional<std::string> part(const UrlPtr& h, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

void http_client_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
  UrlPtr h = parse(url);
  if (!h) return std::nullopt;
  UrlOrigin o{base::ascii_lower(part(h, CURLUPART_SCHEME).value_or("")), base::ascii_lower(part(h, CURLUPART_HOST).value_or("")),
              part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
  return o;
}

bool is_http_url(const std::string& url) {
  auto o = url_origin(url);
  return o && (o->scheme == "http" || o->scheme == "https");
}

std::string redact_url(const std::string& url) {
  if (UrlPtr h = parse(url)) {
    for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
      curl_url_set(h.get(), p, nullptr, 0);
    if (auto s = part(h, CURLUPART_URL)) return *s;
  }
  std::string s = url.substr(0, url.find_first_of("?#"));
  size_t start = s.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = s.rfind('@', s.find('/', start));
  if (at != std::string::npos && at >= start) s.erase(start, at + 1 - start);
  return s;
}

HttpHandle::HttpHandle(const HttpClientOptions& options) {
  http_client_init();
  easy_ = curl_easy_init();
  if (!easy_) throw OSError("HTTP client could not start");
  CURL* c = easy_;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.read_timeout);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
}

HttpHandle::~HttpHandle() { curl_easy_cleanup(easy_); }

std::string HttpHandle::error_text(CURLcode rc) const {
  return errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
}

HttpHeaderList::~HttpHeaderList() { curl_slist_free_all(list_); }

void HttpHeaderList::add(const std::string& name, const std::string& value) {
  curl_slist* l = curl_slist_append(list_, (name + ": " + value).c_str());
  if (!l) throw OSError("HTTP client out of memory");
  list_ = l;
}

void HttpHeaderList::add_all(const HttpHeaders& headers, bool same_origin, const std::vector<std::string>& skip) {
  for (const auto& [name, value] : headers) {
    // A plain reference: clang 14 (the fuzz build) cannot capture a structured binding.
    const std::string& header = name;
    if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return base::iequals(s, header); })) continue;
    if (!same_origin && (base::iequals(name, "Authorization") || base::iequals(name, "Cookie"))) continue;
    add(name, value);
  }
}

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string redirect_target(const HttpHandle& handle, const std::string& first_url, const std::string& shown,
                            long hop, long max_redirects, bool& same_origin) {
  char* loc = nullptr;
  curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &loc);
  if (!loc) throw OSError(shown + ": redirect without a location");
  if (hop + 1 > max_redirects) throw OSError(shown + ": too many redirects");
  std::string next = loc;
  auto to = url_origin(next);
  if (!to || (to->scheme != "http" && to->scheme != "https"))
    throw OSError(shown + ": redirect to a URL that is not http or https refused");
  if (to != url_origin(first_url)) same_origin = false;
  return next;
}

}  // namespace base
