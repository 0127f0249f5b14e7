// URL ingestion: an HTTP(S) body turned into a verified container, either
// compressed in flight by the streaming compressor (line-streamable
// domains) or downloaded to a private temporary file beside the output and
// compressed whole.
//
// The HTTP client is the shared set-up (core/http_client.h): only http and
// https are fetched; redirects are followed up to
// MAX_REDIRECTS; TLS certificates are verified; every network wait is
// bounded by 60 seconds; a body cut short is an error. A body sent in a
// content coding is decoded and must end exactly where its coding ends
// (core/content_coding.h); a 206 answer is refused unless its
// Content-Range covers the whole file. User names, passwords and query
// strings never appear in printed URLs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "container/compress_stream.h"

namespace kz9_cli {

inline constexpr long FETCH_TIMEOUT_SECONDS = 60;
inline constexpr long MAX_REDIRECTS = 10;

// Opening a URL failed; kind() names the failure ("URLError", "HTTPError",
// "TimeoutError").
class OpenError : public std::runtime_error {
 public:
  OpenError(std::string kind, const std::string& msg) : std::runtime_error(msg), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// An open HTTP(S) response whose body is read as a byte stream. Opening
// waits for the final response head (after redirects) and fails with
// OpenError unless its status is 2xx. A body that ends before its
// declared length (or an unfinished chunked body) makes read() throw.
class HttpResponse : public kz9::ByteSource {
 public:
  explicit HttpResponse(const std::string& url);
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  size_t read(char* buf, size_t n) override;
  // The Content-Type of the final response, "" when absent.
  std::string content_type() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL without user name, password, query and fragment.
std::string redact_url(const std::string& url);
// The URL's path (no percent-decoding), without the ";" parameters of its
// last segment; "" when it has none.
std::string url_path(const std::string& url);
// Report label: the last segment of the path, or the (redacted) URL when
// that is empty.
std::string fetch_label(const std::string& url);

// A streamable domain guessed from the URL path's extension, then the
// Content-Type; none when neither decides.
std::optional<std::string> _infer_fetch_domain(const std::string& url, const std::string& content_type);

// Fetches `url` into `output`; returns 0 when the container was written,
// 1 when the URL could not be opened (after printing why). The "[fetch]"
// lines go with the report: to standard output, or to standard error when
// `output` is "-" and standard output carries the archive.
int _cli_fetch(const std::string& url, const std::string& output, const std::string& domain, int preset,
               int64_t chunk_lines, const std::string& delim, int backend, bool force_buffer);

}  // namespace kz9_cli
