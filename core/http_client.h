// The one set-up of the HTTP client library for every outgoing request of
// the system (URL ingestion, ranged reads of remote archives, object-store
// and time-stamp requests):
//   - only http and https URLs, also as redirect targets;
//   - TLS peers and host names are verified;
//   - connecting, and every stretch of a transfer in which not one byte
//     arrives, are bounded by time-outs;
//   - redirects are followed by the client library (follow_redirects) or by
//     the caller, hop by hop, with redirect_target(); either way an
//     Authorization or Cookie header goes only to the origin (scheme, host,
//     port) of the first URL;
//   - URLs shown in messages pass through redact_url(): no user name,
//     password, query or fragment.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

// Request headers (name, value), in the order they are sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  long connect_timeout = 30;     // seconds to establish a connection
  long read_timeout = 60;        // seconds a transfer may stall without a byte
  long max_redirects = 10;       // redirects followed per request
  bool follow_redirects = false; // the client library follows redirects itself
};

// Scheme and host in lower case, port in decimal (the scheme's default
// when the URL names none).
struct UrlOrigin {
  std::string scheme, host, port;
  bool operator==(const UrlOrigin&) const = default;
};

// Initialises the client library once per process; every function here
// calls it, so callers need not.
void http_client_init();

// The origin of `url`; none when the client library cannot parse it.
std::optional<UrlOrigin> url_origin(const std::string& url);
// True for an http or https URL that parses.
bool is_http_url(const std::string& url);

// The URL without user name, password, query and fragment. Text that does
// not parse as a URL loses everything from "?" or "#" on and any user part
// before the host.
std::string redact_url(const std::string& url);

// An easy handle of the client library with the set-up above applied; the
// caller adds the URL, headers and callbacks. Owns the handle.
class HttpHandle {
 public:
  explicit HttpHandle(const HttpClientOptions& options = {});
  ~HttpHandle();
  HttpHandle(const HttpHandle&) = delete;
  HttpHandle& operator=(const HttpHandle&) = delete;

  CURL* get() const { return easy_; }
  // The library's message for a failed transfer: the error buffer when it
  // holds one, else the code's text. The URL is never part of it.
  std::string error_text(CURLcode rc) const;

 private:
  CURL* easy_;                            // owned
  char errbuf_[CURL_ERROR_SIZE] = {0};    // filled by the library on failure
};

// A header list for one request. Owns the list.
class HttpHeaderList {
 public:
  HttpHeaderList() = default;
  ~HttpHeaderList();
  HttpHeaderList(const HttpHeaderList&) = delete;
  HttpHeaderList& operator=(const HttpHeaderList&) = delete;

  // Adds "Name: value".
  void add(const std::string& name, const std::string& value);
  // Adds the caller's headers, leaving out those named in `skip` (compared
  // without letter case) and, when `same_origin` is false, Authorization
  // and Cookie.
  void add_all(const HttpHeaders& headers, bool same_origin, const std::vector<std::string>& skip = {});
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;  // owned
};

// True for the statuses that redirect a GET (301, 302, 303, 307, 308).
bool is_redirect_status(long status);

// For a caller that follows redirects itself: the next URL of a response
// with a redirect status on `handle`, checked to be http or https.
// `same_origin` is cleared once the chain has left the origin of
// `first_url`. Raises OSError (messages show `shown`, the redacted first
// URL) for a missing location, a non-http target or more than
// `max_redirects` hops (`hop` counts the redirects already taken).
std::string redirect_target(const HttpHandle& handle, const std::string& first_url, const std::string& shown,
                            long hop, long max_redirects, bool& same_origin);

}  // namespace base
