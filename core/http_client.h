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
//     password, query or fragment;
//   - content codings are never undone by the library: a body asked for
//     decoded (decode_content) goes through core/content_coding.h, which
//     knows where a coded body must end.
// Requests go through http_request() (a whole exchange) or HttpBodyStream
// (a body the caller pulls as it arrives); both set the handle up the same
// way from one HttpRequest.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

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
  long max_redirects() const { return max_redirects_; }
  // The library's message for a failed transfer: the error buffer when it
  // holds one, else the code's text. The URL is never part of it.
  std::string error_text(CURLcode rc) const;

 private:
  CURL* easy_;                            // owned
  long max_redirects_;                    // redirects a request on this handle may take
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

// A Content-Range field "bytes A-B/T", T a number or "*".
struct ContentRange {
  uint64_t first = 0, last = 0;   // the span's first and last byte
  std::optional<uint64_t> total;  // the whole object's size; none for "*"
};
// The field's span; none unless it is well formed with A <= B < T.
std::optional<ContentRange> parse_content_range(std::string_view value);
// The object's size T of a 416 answer's Content-Range "bytes */T".
std::optional<uint64_t> unsatisfied_range_total(std::string_view value);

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

// ---- one request -----------------------------------------------------------

// What a body sink does with a chunk of the answer's body.
enum class HttpTake {
  kTaken,  // consumed; go on
  kStop,   // end the transfer (it then fails with CURLE_WRITE_ERROR)
  kPause,  // not consumed: offered again once the transfer resumes (HttpBodyStream only)
};
// Receives the answer's body chunk by chunk, with the answer's status.
using HttpBodySink = std::function<HttpTake(std::string_view chunk, long status)>;
// Copies up to `n` bytes of the request body from `offset` on into `out`;
// returns how many (at least one), or 0 when the body cannot be read (the
// transfer is then aborted; the source keeps its own reason).
using HttpBodySource = std::function<size_t(char* out, size_t n, uint64_t offset)>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, PUT, POST, DELETE
  std::string url;
  HttpHeaders headers;  // sent in order; a header with an empty value removes the library's own
  // The body of a PUT or POST: `body`, or `body_length` bytes read through
  // `read_body` when it is set.
  BytesView body;
  HttpBodySource read_body;
  uint64_t body_length = 0;
  // The answer's body goes to `on_body`; without one it is kept in
  // HttpReply::body, at most `max_body` bytes (more: the bytes up to the
  // bound are kept, body_cut is set and the transfer stops).
  HttpBodySink on_body;
  uint64_t max_body = UINT64_MAX;
  // Redirects taken here, hop by hop, at most the handle's max_redirects:
  // Authorization and Cookie are dropped once the chain leaves the first
  // URL's origin, and a hop's failure raises OSError (see
  // redirect_target). Without it a redirect is an answer like any other
  // (unless the handle's library follows redirects itself).
  bool follow_redirects = false;
  // The answer's body is handed on decoded from the content codings its
  // Content-Encoding names (core/content_coding.h), and must end exactly
  // where they end; a coding not decoded here, a coded body that ends
  // early, bytes after its end or damaged ones fail the transfer with
  // CURLE_BAD_CONTENT_ENCODING and the decoder's words in HttpReply::error.
  // Without it the body is handed on as it came. Read through
  // HttpBodyStream only (http_request refuses it).
  bool decode_content = false;
  long timeout_ms = 0;  // the whole exchange; 0: only the handle's time-outs
  std::string ca_file;  // PEM file of the trusted authorities; "": the system's
};

struct HttpReply {
  long status = 0;       // of the final answer; 0 when none arrived
  std::string reason;    // its reason phrase
  HttpHeaders headers;   // its header fields, values without surrounding blanks
  std::string body;      // when the request named no sink
  bool body_cut = false; // the sink stopped the transfer, or the body passed max_body
  CURLcode result = CURLE_OK;
  std::string error;     // the library's message when result is not CURLE_OK (no URL in it)

  bool ok() const { return result == CURLE_OK; }
  // The last field named `name` (compared without letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// Runs `request` to its end on `handle` (kept, so a client reuses its
// connections) or on a handle of its own set up with `options`. Transport
// failures are reported in the reply, not raised: each caller words them.
HttpReply http_request(HttpHandle& handle, const HttpRequest& request);
HttpReply http_request(const HttpRequest& request, const HttpClientOptions& options = {});

// A request whose answer body the caller pulls as it arrives. The
// transfer pauses while `max_buffered` bytes wait unread.
class HttpBodyStream {
 public:
  HttpBodyStream(const HttpRequest& request, const HttpClientOptions& options, size_t max_buffered);
  ~HttpBodyStream();
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;

  // Waits until body bytes are there or the transfer has ended; the final
  // answer's status and headers are then known.
  void wait_for_head();
  // Copies up to `n` body bytes into `out`; 0 once the transfer has ended
  // and everything was read (reply().result then tells whether it failed).
  size_t read(char* out, size_t n);
  // The status, headers and outcome so far.
  const HttpReply& reply() const;

 private:
  // read() of a request with decode_content.
  size_t read_decoded(char* out, size_t n);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
