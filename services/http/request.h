// What the server facility knows of one HTTP/1.x request before its body is
// read, the error that ends a request with a status of the facility's own,
// and the limits that guard reading a request from a peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace kz9_http {

// One header line as it arrived: name and value, the value without the
// white space around it.
struct Header {
  std::string name;
  std::string value;
};

// The header lines of a request in arrival order, names compared without
// regard to case. Repeated names are kept as separate lines; each user
// picks its own rule (the first value, or all of them joined).
class Headers {
 public:
  void add(std::string name, std::string value) { lines_.push_back({std::move(name), std::move(value)}); }
  const std::vector<Header>& lines() const { return lines_; }
  size_t size() const { return lines_.size(); }

  // The value of the first line named `name`, or null.
  const std::string* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The value of the first line named `name`, or `fallback`.
  std::string get(std::string_view name, std::string_view fallback = {}) const;
  // Every value of lines named `name`, in arrival order.
  std::vector<std::string> all(std::string_view name) const;
  // Every value of lines named `name` joined by `sep`; absent when none.
  std::optional<std::string> joined(std::string_view name, std::string_view sep = ",") const;

 private:
  std::vector<Header> lines_;
};


// How the body of a request is delimited.
enum class BodyFraming {
  none,     // no Content-Length and no Transfer-Encoding: the body is empty
  length,   // Content-Length bytes (possibly 0)
  chunked,  // Transfer-Encoding: chunked (only where the server takes it)
};

// The request line and header block of one request.
struct RequestHead {
  std::string method;  // as sent (methods are case-sensitive)
  std::string target;  // the request target exactly as sent, never decoded
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  BodyFraming framing = BodyFraming::none;
  std::optional<uint64_t> content_length;  // with BodyFraming::length
  bool wants_close = false;      // the client does not keep the connection
  bool expects_continue = false;  // "Expect: 100-continue" on an HTTP/1.1 request
};

// A request the facility answers itself with `status`: a malformed or
// refused head, a body that stalls, runs over or breaks its framing. The
// connection is closed after the answer. `what()` is the reason text of
// the status line; `detail()`, when not empty, what the answer's body says
// in its place (the limit a refused head passed).
class HttpError : public base::Error {
 public:
  HttpError(int status, const std::string& reason, std::string detail = "")
      : base::Error(reason), status_(status), detail_(std::move(detail)) {}
  const char* kind() const noexcept override { return "HttpError"; }
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// The peer closed or reset its end while an answer was being sent to
// it: the connection ends there, and the facility reports it in one line.
// A handler that catches errors to answer them passes this one on.
class ClientGone : public base::ConnectionResetError {
 public:
  ClientGone() : base::ConnectionResetError("the client closed the connection") {}
  const char* kind() const noexcept override { return "ClientGone"; }
};

// Limits on what one peer may make the server hold or wait for. The
// defaults are safe for a service facing untrusted clients; tests lower
// them.
struct Limits {
  size_t max_head_bytes = 64 * 1024;  // request line and header block
  size_t max_headers = 0;             // header lines per request (0: as many as max_head_bytes holds)
  // A new connection's accept, or a kept-alive one's first head byte, to
  // the end of the head.
  std::chrono::milliseconds head_time{30'000};
  std::chrono::milliseconds body_stall{60'000};   // no body byte (or no write progress) for this long
  std::chrono::milliseconds idle_time{60'000};    // kept-alive connection without a new request
  bool chunked_bodies = false;  // accept "Transfer-Encoding: chunked" request bodies
  // A Content-Length of digits alone too large for 64 bits: 413 (too
  // large) when set, else 400 like any malformed length.
  bool overlong_length_413 = false;
};

}  // namespace kz9_http
