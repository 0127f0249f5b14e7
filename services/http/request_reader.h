// RequestReader: reads HTTP/1.x requests one after another from a byte
// source (a connection, or memory in the fuzz target). The head is parsed
// by Boost.Beast's parser with stricter rules on top (obs-fold refused,
// header-line count bounded, every transfer coding but a taken "chunked"
// refused); the body is then read only when the caller asks for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/http/request.h"

namespace kz9_http {

// Where request bytes come from. `read` waits for at least one byte and
// returns how many it stored (at most `n`), or 0 when the peer closed the
// connection. `phase` says what the caller waits for, `deadline` until
// when: a wait for a head or body byte that passes the deadline throws
// HttpError 408; an idle wait (no byte of a new request yet) that passes
// it, or that a stopping server ends, returns 0. The wait for the first
// byte of a connection's first request is bounded like a head (408 at
// its deadline) and ended like an idle wait by a stopping server.
class ByteSource {
 public:
  enum class Phase { idle, first, head, body };
  virtual ~ByteSource() = default;
  virtual size_t read(char* dst, size_t n, Phase phase, std::chrono::steady_clock::time_point deadline) = 0;
};

class RequestReader {
 public:
  // `opened`: when the connection was accepted. Its first request head
  // must be whole within limits.head_time of it; a later one within
  // head_time of its first byte, after at most idle_time without one.
  RequestReader(ByteSource& source, const Limits& limits,
                std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now());
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Waits for the next request and parses its head into `head`. Returns
  // false when the peer closed (or the idle wait ended) before a byte of a
  // new request arrived. Raises HttpError for a head that is malformed
  // (400), too large or with too many lines (431), not sent in time (408),
  // of another major version (505), with a transfer coding that is not
  // taken (411 for "chunked", 501 for others), or cut off by the peer (400).
  // REQUIRES: the body of the previous request was read to its end
  // (body_done()).
  bool next_head(RequestHead& head);

  // Reads up to `n` body bytes into `dst`; 0 at the end of the body, or
  // when the peer closed early (then truncated() is true). Raises
  // HttpError for a body that stalls (408) or breaks its chunked framing
  // (400).
  size_t read_body(char* dst, size_t n);

  // True once the body of the current request has been read completely
  // (at once for a request without a body).
  bool body_done() const;
  // True when the peer closed before the body ended.
  bool truncated() const { return truncated_; }
  // Body bytes still announced by Content-Length (0 for other framings).
  uint64_t body_left() const;

 private:
  struct Parser;
  bool fill(ByteSource::Phase phase, std::chrono::steady_clock::time_point deadline);

  ByteSource& source_;
  Limits limits_;
  std::chrono::steady_clock::time_point opened_;  // when the connection was accepted
  bool first_ = true;                            // no request head was read yet
  std::vector<char> buf_;  // bytes read; those not yet parsed are [pos_, end_)
  size_t pos_ = 0;
  size_t end_ = 0;
  std::unique_ptr<Parser> parser_;  // the current request's parser
  bool truncated_ = false;
  bool eof_ = false;
};

}  // namespace kz9_http
